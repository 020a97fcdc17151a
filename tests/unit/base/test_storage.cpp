#include "await_task.h"
#include "services/app_paths.h"
#include "services/async_chain.h"
#include "services/preferences_store.h"
#include "services/secret_store.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>

#include <sys/stat.h>

using namespace qel;
using namespace std::chrono_literals;

class StorageTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _dir;
    PreferencesStore& prefs = PreferencesStore::instance();
    SecretStore& secrets = SecretStore::instance();

    void reopen()
    {
        prefs.resetForTests();
        secrets.resetForTests();
    }
    QString secretsFile() const { return _dir->path() + QStringLiteral("/support/secrets.json"); }

private Q_SLOTS:
    void init()
    {
        _dir = std::make_unique<QTemporaryDir>();
        AppPaths::setOverride(_dir->path() + QStringLiteral("/support"), _dir->path() + QStringLiteral("/tmp"));
        reopen();
    }

    void preferencesSurviveReopenAndKeepKeyCase()
    {
        QVERIFY(test::await(prefs.open()));
        QVERIFY(test::await(prefs.setString(QStringLiteral("qel:u1/Chat"), QStringLiteral("a"))));
        QVERIFY(test::await(prefs.setString(QStringLiteral("qel:u1/chat"), QStringLiteral("b"))));
        QVERIFY(test::await(prefs.setBool(QStringLiteral("flag"), true)));
        QVERIFY(test::await(prefs.setInt(QStringLiteral("n"), 1LL << 40)));
        QVERIFY(test::await(prefs.setStringList(QStringLiteral("list"), {QStringLiteral("x"), QStringLiteral("y")})));
        QVERIFY(test::await(prefs.setString(QStringLiteral("gone"), QStringLiteral("z"))));
        QVERIFY(test::await(prefs.remove(QStringLiteral("gone"))));
        reopen();
        QVERIFY(test::await(prefs.open()));
        QCOMPARE(prefs.getString(QStringLiteral("qel:u1/Chat")), QStringLiteral("a"));
        QCOMPARE(prefs.getString(QStringLiteral("qel:u1/chat")), QStringLiteral("b"));
        QCOMPARE(prefs.getBool(QStringLiteral("flag")), true);
        QCOMPARE(prefs.getInt(QStringLiteral("n")), 1LL << 40);
        QCOMPARE(prefs.getStringList(QStringLiteral("list")), (QStringList{QStringLiteral("x"), QStringLiteral("y")}));
        QVERIFY(!prefs.contains(QStringLiteral("gone")));
        QCOMPARE(prefs.keys(QStringLiteral("qel:u1/")).size(), 2);
        QVERIFY(!prefs.getBool(QStringLiteral("qel:u1/chat")));  // wrong type reads as absent
    }

    void secretsAreOwnerOnlyAndSurviveReopen()
    {
        QVERIFY(test::await(secrets.write(QStringLiteral("token"), QStringLiteral("t1"))));
        reopen();
        const SecretRead r = test::await(secrets.read(QStringLiteral("token")));
        QCOMPARE(r.status, SecretRead::Ok);
        QCOMPARE(r.value, QStringLiteral("t1"));
        QCOMPARE(test::await(secrets.read(QStringLiteral("other"))).status, SecretRead::Absent);
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(secretsFile()).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, 0600u);
        QVERIFY(!prefs.contains(QStringLiteral("token")));
    }

    void unreadableSecretsAreAnErrorAndNotOverwritten()
    {
        QVERIFY(test::await(secrets.write(QStringLiteral("identity"), QStringLiteral("keep me"))));
        QFile f(secretsFile());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("{\"identity\": \"keep");  // truncated
        f.close();
        reopen();
        QCOMPARE(test::await(secrets.read(QStringLiteral("identity"))).status, SecretRead::Error);
        QVERIFY(!test::await(secrets.write(QStringLiteral("identity"), QStringLiteral("new"))));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("{\"identity\": \"keep"));
    }

    void legacyValueMigratesOutOfPreferences()
    {
        QVERIFY(test::await(prefs.setString(QStringLiteral("token"), QStringLiteral("old"))));
        const SecretRead r = test::await(secrets.readMigrating(QStringLiteral("token")));
        QCOMPARE(r.value, QStringLiteral("old"));
        QVERIFY(!prefs.contains(QStringLiteral("token")));
        reopen();
        QVERIFY(!prefs.contains(QStringLiteral("token")));
        QCOMPARE(test::await(secrets.read(QStringLiteral("token"))).value, QStringLiteral("old"));
    }

    void migrationNeverOverwritesANewerSecret()
    {
        QVERIFY(test::await(secrets.write(QStringLiteral("identity"), QStringLiteral("restored"))));
        QVERIFY(test::await(prefs.setString(QStringLiteral("identity"), QStringLiteral("stale"))));
        QCOMPARE(test::await(secrets.readMigrating(QStringLiteral("identity"))).value, QStringLiteral("restored"));
        QVERIFY(!prefs.contains(QStringLiteral("identity")));
    }

    void migrationKeepsTheOldCopyWhenTheWriteFails()
    {
        QVERIFY(test::await(prefs.setString(QStringLiteral("token"), QStringLiteral("old"))));
        QFile f(secretsFile());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("not json");
        f.close();
        secrets.resetForTests();
        QCOMPARE(test::await(secrets.readMigrating(QStringLiteral("token"))).status, SecretRead::Error);
        QCOMPARE(prefs.getString(QStringLiteral("token")), QStringLiteral("old"));
    }

    void keyedLockKeepsOrderPerKey()
    {
        KeyedAsyncLock locks;
        QStringList order;
        auto job = [&](QString key, QString name, int delayMs) -> QCoro::Task<> {
            auto guard = co_await locks.acquire(key);
            order.append(name + QStringLiteral(":start"));
            QTimer t;
            t.setSingleShot(true);
            t.start(delayMs);
            co_await t;
            order.append(name + QStringLiteral(":end"));
        };
        auto a1 = job(QStringLiteral("a"), QStringLiteral("a1"), 30);
        auto a2 = job(QStringLiteral("a"), QStringLiteral("a2"), 1);
        auto b1 = job(QStringLiteral("b"), QStringLiteral("b1"), 1);
        test::await(std::move(a1));
        test::await(std::move(a2));
        test::await(std::move(b1));
        // a2 waits for a1 to finish; b1 runs meanwhile.
        QVERIFY(order.indexOf(QStringLiteral("a1:end")) < order.indexOf(QStringLiteral("a2:start")));
        QVERIFY(order.indexOf(QStringLiteral("b1:end")) < order.indexOf(QStringLiteral("a1:end")));
    }
};

QTEST_GUILESS_MAIN(StorageTest)
#include "test_storage.moc"
