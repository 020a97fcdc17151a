// The folders the program makes for its files, in a temporary folder that other users share:
// nobody else's link or folder on the way ever receives them. Cases that need a file of another
// user run only as root (they chown to "nobody").

#include "base/app_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace qel;

namespace {

// Only root may give a file away to another user, so each row that uses this id is skipped for
// anyone else.
constexpr uid_t kNobody = 65534;

// True only for a real folder of the effective user with no bits for group or others. A missing
// path is false too, since lstat() then fails.
bool ownerOnly(const QString& path)
{
    // lstat() looks at the path's last part itself, so a link to a perfectly good folder fails
    // S_ISDIR. The mask 077 covers group and others: 0700 & 077 is 0 and passes, 0750 & 077 is 050
    // and fails.
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()
           && (st.st_mode & 077) == 0;
}

// Changes the owner of the link itself. With chown() the change would land on the folder the link
// points to, and the foreign link rows would test an own link.
bool chownLink(const QString& path, uid_t uid)
{
    return ::lchown(QFile::encodeName(path).constData(), uid, uid) == 0;
}

}  // namespace

class AppPathsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _dir;
    QString at(const QString& name) const { return _dir->filePath(name); }

private Q_SLOTS:
    // Runs before each data row, so what one row plants is gone before the next: the assignment
    // deletes the former folder with its contents.
    void init() { _dir = std::make_unique<QTemporaryDir>(); }

    // How each case plants its trap: a link or folder in place of one the path goes through.
    void privateDirAlongTheWholePath_data()
    {
        // The values pick the branches in the test, partly by how they start or end: both "link
        // above" rows share one branch. An empty value matches none and plants nothing.
        QTest::addColumn<QString>("plant");
        QTest::addColumn<bool>("needsRoot");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("nothing there") << "" << false << true;
        QTest::newRow("own folder open to all") << "open" << false << true;
        QTest::newRow("own link above") << "own link above" << false << true;
        QTest::newRow("link as the folder") << "link last" << false << false;
        QTest::newRow("file as the folder") << "file last" << false << false;
        QTest::newRow("foreign link above") << "foreign link above" << true << false;
        QTest::newRow("foreign folder above") << "foreign dir above" << true << false;
        QTest::newRow("foreign folder as the folder") << "foreign dir last" << true << false;
    }

    void privateDirAlongTheWholePath()
    {
        QFETCH(QString, plant);
        QFETCH(bool, needsRoot);
        QFETCH(bool, accepted);
        if (needsRoot && ::geteuid() != 0)
            QSKIP("needs root to plant another user's file");
        // The place the planted links lead to. Whatever turns up here went through a link.
        QTemporaryDir elsewhere;
        const QString parent = at(QStringLiteral("shared"));
        const QString target = parent + QStringLiteral("/qel_logs");
        if (plant == QLatin1String("open")) {
            QVERIFY(QDir().mkpath(target));
            // An own folder that is too open is accepted, but ownerOnly() below then wants the 077
            // bits gone, so the call has to tighten it.
            QVERIFY(::chmod(QFile::encodeName(target).constData(), 0777) == 0);
        } else if (plant.endsWith(QLatin1String("link above"))) {
            // The parent is not made first, as the link takes its name. The target then resolves
            // to qel_logs inside the other folder.
            QVERIFY(QFile::link(elsewhere.path(), parent));
            if (plant.startsWith(QLatin1String("foreign")))
                QVERIFY(chownLink(parent, kNobody));
        } else if (plant == QLatin1String("link last")) {
            QVERIFY(QDir().mkpath(parent));
            QVERIFY(QFile::link(elsewhere.path(), target));
        } else if (plant == QLatin1String("file last")) {
            QVERIFY(QDir().mkpath(parent));
            QFile f(target);
            QVERIFY(f.open(QIODevice::WriteOnly));
        } else if (plant == QLatin1String("foreign dir above")) {
            // Root can write into this folder whoever owns it, so a refusal has to come from
            // looking at the owner, not from a failed mkdir.
            QVERIFY(QDir().mkpath(parent));
            QVERIFY(chownLink(parent, kNobody));
        } else if (plant == QLatin1String("foreign dir last")) {
            QVERIFY(QDir().mkpath(target));
            QVERIFY(chownLink(target, kNobody));
        }
        QCOMPARE(AppPaths::ensurePrivateDir(target), accepted);
        if (accepted) {
            // Through an own link the folder is made where the link points.
            QVERIFY(ownerOnly(plant.endsWith(QLatin1String("link above")) ? elsewhere.filePath(QStringLiteral("qel_logs")) : target));
            if (plant.isEmpty())
                QVERIFY(ownerOnly(parent));  // every folder made on the way
        } else {
            QVERIFY(QDir(elsewhere.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
        }
    }

    // The cache root's fixed name may be taken by whoever came first: the user still gets a
    // folder of their own, and never the taken one.
    void cacheRootIsTheUsersOwn_data()
    {
        QTest::addColumn<QString>("squat");
        QTest::addColumn<bool>("runtime");
        QTest::addColumn<QString>("expected");  // "own", "runtime" or "new"
        QTest::newRow("free") << "" << true << "own";
        QTest::newRow("link in its place") << "link" << true << "runtime";
        QTest::newRow("link, no runtime folder") << "link" << false << "new";
        QTest::newRow("another user's folder") << "foreign" << true << "runtime";
    }

    // Takes the fixed name first, asks for a root, then checks which fallback was chosen and that
    // the folder is really the user's.
    void cacheRootIsTheUsersOwn()
    {
        QFETCH(QString, squat);
        QFETCH(bool, runtime);
        QFETCH(QString, expected);
        if (squat == QLatin1String("foreign") && ::geteuid() != 0)
            QSKIP("needs root to plant another user's folder");
        const QString temp = at(QStringLiteral("tmp"));
        const QString runtimeDir = at(QStringLiteral("run"));
        QVERIFY(QDir().mkpath(temp));
        QVERIFY(QDir().mkpath(runtimeDir));
        // mkpath() leaves the mode to the umask; setting 0700 makes the runtime folder private on
        // every machine.
        QVERIFY(::chmod(QFile::encodeName(runtimeDir).constData(), 0700) == 0);
        // The fixed name ends in the effective user id: for user 1000 it is tmp/qel-1000.
        const QString own = temp + QStringLiteral("/qel-") + QString::number(::geteuid());
        QTemporaryDir attacker;
        if (squat == QLatin1String("link"))
            QVERIFY(QFile::link(attacker.path(), own));
        else if (squat == QLatin1String("foreign")) {
            QVERIFY(QDir().mkpath(own));
            QVERIFY(chownLink(own, kNobody));
        }

        // An empty string stands for a system with no runtime folder, which leaves only a new name
        // in the temporary folder.
        const QString root = AppPaths::userCacheRoot(temp, runtime ? runtimeDir : QString());
        if (expected == QLatin1String("own"))
            QCOMPARE(root, own);
        else if (expected == QLatin1String("runtime"))
            QCOMPARE(root, runtimeDir + QStringLiteral("/qel"));
        else
            QVERIFY2(root.startsWith(own + QLatin1Char('-')), qPrintable(root));
        // Holds for all three outcomes. As it uses lstat(), handing back the planted link itself
        // would fail here.
        QVERIFY(ownerOnly(root));
        QVERIFY(QDir(attacker.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());

        // The cache path must build on the root chosen above, not on the temporary folder given
        // beside it.
        AppPaths paths{at(QStringLiteral("support")), temp, root};
        QCOMPARE(paths.cachePath(QStringLiteral("qel_media_cache")), root + QStringLiteral("/qel_media_cache"));
    }
};

QTEST_GUILESS_MAIN(AppPathsTest)
#include "test_app_paths.moc"
