// Measuring and clearing the cache folders in a temporary folder that someone else can write to:
// links planted in it are never followed, for the size or for deleting.

#include "base/cache_folders.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace qel;

namespace {

// Builds real files and symbolic links under one temporary folder, then checks what CacheFolders
// measures and what it leaves after clearing. The folder lasts for the whole run, so init empties
// both trees before each case and sets the paths the cases share. The cases create whatever they
// need with write, which also makes the parent folders.
void write(const QString& path, qsizetype bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(bytes, 'x'));
}

// QFileInfo::exists() looks at a link's target, so a link to something missing would seem absent.
// The second test finds the link itself, so that !exists() means nothing is left at the path.
bool exists(const QString& path)
{
    return QFileInfo(path).exists() || QFileInfo(path).isSymLink();
}

}  // namespace

class TstCacheFolders : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    QString temp, outside, media, covers;

private Q_SLOTS:
    void init()
    {
        QVERIFY(dir.isValid());
        temp = dir.filePath(QStringLiteral("tmp"));
        outside = dir.filePath(QStringLiteral("outside"));
        media = temp + QStringLiteral("/qel_media_cache");
        covers = temp + QStringLiteral("/qel_covers");
        // Links left by an earlier case are removed as links, without touching their targets.
        QDir(temp).removeRecursively();
        QDir(outside).removeRecursively();
    }

    void plantedLinksAreNeitherCountedNorFollowed()
    {
        write(media + QStringLiteral("/a.bin"), 1000);
        write(media + QStringLiteral("/nested/deeper/b.bin"), 2000);
        write(outside + QStringLiteral("/big.bin"), 50000);
        write(outside + QStringLiteral("/covers/cover.jpg"), 7000);
        QVERIFY(QFile::link(outside, media + QStringLiteral("/into_outside")));
        QVERIFY(QFile::link(outside + QStringLiteral("/big.bin"), media + QStringLiteral("/big_link.bin")));
        // A cache folder that is itself a link somewhere else.
        QVERIFY(QFile::link(outside + QStringLiteral("/covers"), covers));
        write(temp + QStringLiteral("/qel_audio_1.mp3"), 300);
        write(temp + QStringLiteral("/qel_voice_2.m4a"), 400);
        // Its prefix matches, but it is passed to clear() below as a file to keep.
        write(temp + QStringLiteral("/qel_voice_playing.m4a"), 10);
        QVERIFY(QFile::link(outside + QStringLiteral("/big.bin"), temp + QStringLiteral("/qel_audio_link.mp3")));
        write(temp + QStringLiteral("/voice_3.m4a"), 10);
        // A matching name one level down: clear() takes prefixed files directly in temp only.
        write(temp + QStringLiteral("/elsewhere/qel_audio_4.mp3"), 10);
        write(temp + QStringLiteral("/qel_logs/qel_client.log"), 10);

        // 1000 + 2000 from the real files. Following into_outside would add 57000, big_link.bin
        // 50000 and the covers link 7000.
        QCOMPARE(CacheFolders::measure({media, covers}), qint64(3000));

        // The kept file is spelled with a double slash on purpose: it must be recognised although
        // the text of the path differs.
        QVERIFY(CacheFolders::clear({media, covers}, {temp}, {QStringLiteral("qel_audio_"), QStringLiteral("qel_voice_")},
                                    {temp + QStringLiteral("//qel_voice_playing.m4a")}));
        QVERIFY(!exists(media));
        QVERIFY(!exists(covers));
        QVERIFY(!exists(temp + QStringLiteral("/qel_audio_1.mp3")));
        QVERIFY(!exists(temp + QStringLiteral("/qel_voice_2.m4a")));
        // What the links pointed at, and everything that is not a cache, stays.
        QCOMPARE(QFileInfo(outside + QStringLiteral("/big.bin")).size(), qint64(50000));
        QVERIFY(QFileInfo::exists(outside + QStringLiteral("/covers/cover.jpg")));
        QVERIFY(QFileInfo(temp + QStringLiteral("/qel_audio_link.mp3")).isSymLink());
        for (const char* kept : {"/voice_3.m4a", "/elsewhere/qel_audio_4.mp3", "/qel_logs/qel_client.log", "/qel_voice_playing.m4a"})
            QVERIFY2(QFileInfo::exists(temp + QLatin1String(kept)), kept);
    }

    void absentFoldersAreEmpty()
    {
        QCOMPARE(CacheFolders::measure({media, covers}), qint64(0));
        // Nothing to delete counts as success. No files to keep are named here, as that argument
        // is optional.
        QVERIFY(CacheFolders::clear({media, covers}, {temp}, {QStringLiteral("qel_audio_")}));
    }
};

QTEST_GUILESS_MAIN(TstCacheFolders)
#include "tst_cache_folders.moc"
