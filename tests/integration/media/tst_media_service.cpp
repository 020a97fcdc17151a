// MediaService against the real qel-testserver: what goes up is encrypted under a fresh key,
// what comes down is decrypted with the attachment's key and cached for the owner; a damaged or
// missing cache file means a new download, and wrong keys and unknown ids fail to the caller.

#include "await_task.h"
#include "crypto/codec.h"
#include "crypto/crypto_error.h"
#include "crypto/media_crypto.h"
#include "crypto/primitives.h"
#include "models/errors.h"
#include "app_fixture.h"
#include "media/media_service.h"
#include "net/api_error.h"
#include "storage/local_store_service.h"
#include "test_server.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace qel;

// Runs attachment upload and download end to end against a live server process that is started
// once for the whole class, while each test gets a new temporary folder and application root.
// signIn() creates an account, opens its session and points store and media into that session, so
// a test calls it before using either. The tests then compare the bytes the service returns, the
// payload the server holds and the file that the cache keeps for each owner. Both pointers are
// borrowed from the session and have to be set again when a new one replaces it.
class MediaServiceTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TestServer> server;
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<AppRoot> root;
    std::shared_ptr<Session> session;
    LocalStoreService* store = nullptr;
    MediaService* media = nullptr;
    // Not reset between tests, because the server and its accounts outlive them: the first user is
    // media1, the next media2, and no name is asked for twice.
    int users = 0;

    // When the account cannot be created this returns early and leaves session, store and media as
    // they were, so callers check isValid() before touching them.
    TestUser signIn()
    {
        const TestUser u = server->createUser(QStringLiteral("media%1").arg(++users));
        if (!u.isValid())
            return u;
        session = test::makeSession(*root, u);
        store = &session->localStore();
        media = &session->media();
        return u;
    }

    // Repeats the cache's own naming, folder/owner_mediaId.bin, so that a test can look for or
    // damage the file without going through the service. It needs a signed-in store.
    QString cacheFile(const QString& owner, const QString& mediaId)
    {
        return store->mediaCache().folder() + QLatin1Char('/') + owner + QLatin1Char('_') + mediaId + QStringLiteral(".bin");
    }

private Q_SLOTS:
    void initTestCase()
    {
        server = std::make_unique<TestServer>();
        QVERIFY2(server->isRunning(), qPrintable(server->errorString()));
    }

    void init()
    {
        // The folder comes first because the root is built on its path.
        dir = std::make_unique<QTemporaryDir>();
        root = test::makeRoot(dir->path(), server->address());
    }

    void cleanup()
    {
        // The session was made from the root, so it is closed before it.
        test::closeSession(session);
        test::closeRoot(root);
    }

    void guessKind_data()
    {
        QTest::addColumn<QString>("mime");
        QTest::addColumn<QString>("kind");
        QTest::newRow("image/webp") << QStringLiteral("image/webp") << QStringLiteral("photo");
        QTest::newRow("video/mp4") << QStringLiteral("video/mp4") << QStringLiteral("video");
        QTest::newRow("audio/m4a") << QStringLiteral("audio/m4a") << QStringLiteral("audio");
        QTest::newRow("octet-stream") << QStringLiteral("application/octet-stream") << QStringLiteral("file");
        // The prefix match is case-sensitive, so "Image/png" counts as a plain file and not as a
        // photo.
        QTest::newRow("capital first letter") << QStringLiteral("Image/png") << QStringLiteral("file");
        QTest::newRow("empty") << QString() << QStringLiteral("file");
    }

    void guessKind()
    {
        QFETCH(QString, mime);
        QFETCH(QString, kind);
        QCOMPARE(qel::guessKind(mime), kind);
    }

    void uploadEncryptsAndDownloadDecrypts()
    {
        const TestUser alice = signIn();
        QVERIFY(alice.isValid());
        const QByteArray bytes = randomBytes(300000);
        const MediaAttachment a = test::await(media->upload(bytes, QStringLiteral("image/png"), QStringLiteral("pic.png")));
        QCOMPARE(a.kind, QStringLiteral("photo"));
        QCOMPARE(a.mime, QStringLiteral("image/png"));
        QCOMPARE(a.size, qint64(bytes.size()));
        QCOMPARE(a.filename, std::optional<QString>(QStringLiteral("pic.png")));
        QVERIFY(!a.duration && !a.waveform);
        QVERIFY(LocalStoreService::isSafeMediaId(a.mediaId));
        const QByteArray key = b64d(QStringView(a.key));
        QCOMPARE(key.size(), 32);

        // What the server holds is the media payload under the attachment's key.
        const TestReply raw = server->request("GET", QStringLiteral("/media/") + a.mediaId, QJsonValue::Undefined, alice.token);
        QCOMPARE(raw.status, 200);
        const QByteArray payload = b64d(QStringView(raw.object().value(QStringLiteral("data")).toString()));
        // Encryption adds 28 bytes: 300000 bytes of content become a payload of 300028.
        QCOMPARE(payload.size(), bytes.size() + 28);
        // The content is random, so its first 64 bytes would not turn up in the payload by chance.
        QVERIFY(!payload.contains(bytes.left(64)));
        QCOMPARE(decryptMediaBytes(payload, key), bytes);

        // The sender's own download is served from the cache: the file is there, under the owner.
        QVERIFY(QFile::exists(cacheFile(alice.id, a.mediaId)));
        QCOMPARE(test::await(media->download(a)), bytes);

        // Nothing cached any more: downloaded, decrypted and cached again.
        store->resetSessionCache();
        // The session cache and the folder are both emptied, which leaves the server as the only
        // source of the bytes.
        QVERIFY(QDir(store->mediaCache().folder()).removeRecursively());
        QCOMPARE(test::await(media->download(a)), bytes);
        QVERIFY(QFile::exists(cacheFile(alice.id, a.mediaId)));

        // Another user with the descriptor downloads it into their own cache.
        test::closeSession(session);
        const TestUser bob = signIn();
        QVERIFY(bob.isValid());
        QCOMPARE(test::await(media->download(a)), bytes);
        QVERIFY(QFile::exists(cacheFile(bob.id, a.mediaId)));
    }

    void damagedCacheFileIsDownloadedAgain()
    {
        const TestUser alice = signIn();
        QVERIFY(alice.isValid());
        const QByteArray bytes(20000, 'v');
        const MediaAttachment a = test::await(media->upload(bytes, QStringLiteral("audio/m4a"), QStringLiteral("v.m4a")));
        QCOMPARE(a.kind, QStringLiteral("audio"));
        // Without this a copy kept for the session could answer the download, and the damaged file
        // would not be read.
        store->resetSessionCache();
        QFile file(cacheFile(alice.id, a.mediaId));
        // WriteOnly truncates the file, so nine bytes of text replace the whole payload.
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("truncated");
        file.close();
        QCOMPARE(test::await(media->download(a)), bytes);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The cache file is the encrypted payload and not the content: 20000 + 28 = 20028 bytes.
        QCOMPARE(file.size(), qint64(bytes.size() + 28));
        file.close();
        store->resetSessionCache();
        QCOMPARE(test::await(store->getCachedMedia(a.mediaId)), std::optional<QByteArray>(bytes));
    }

    void failuresReachTheCallerAndCacheNothing()
    {
        const TestUser alice = signIn();
        QVERIFY(alice.isValid());
        MediaAttachment a = test::await(media->upload(QByteArray("secret bytes"), QStringLiteral("text/plain"), QStringLiteral("t.txt")));
        QCOMPARE(a.kind, QStringLiteral("file"));
        store->resetSessionCache();
        // The upload left its own cached copy. With that gone, the downloads below have to fetch
        // and decrypt, so a bad key cannot go unnoticed.
        QVERIFY(QDir(store->mediaCache().folder()).removeRecursively());

        MediaAttachment wrongKey = a;
        // Each bad key fails at its own stage: 32 wrong bytes have the right form and fail
        // authentication, 16 bytes fail the length check, and "***" does not decode at all.
        wrongKey.key = b64e(randomBytes(32));
        QVERIFY_THROWS_EXCEPTION(AuthenticationError, test::await(media->download(wrongKey)));
        MediaAttachment shortKey = a;
        shortKey.key = b64e(randomBytes(16));
        QVERIFY_THROWS_EXCEPTION(ArgumentError, test::await(media->download(shortKey)));
        MediaAttachment notBase64 = a;
        notBase64.key = QStringLiteral("***");
        QVERIFY_THROWS_EXCEPTION(FormatError, test::await(media->download(notBase64)));
        QVERIFY(!QFile::exists(cacheFile(alice.id, a.mediaId)));
        QCOMPARE(test::await(store->getCachedMedia(a.mediaId)), std::nullopt);

        MediaAttachment missing = a;
        missing.mediaId = QStringLiteral("no-such-media");
        QVERIFY_THROWS_EXCEPTION(ApiError, test::await(media->download(missing)));

        // A session the server does not know: it refuses the upload, and the error is the caller's.
        test::closeSession(session);
        // Only media is set again here. store still belongs to the closed session and must not be
        // used below this line.
        session = test::makeSession(*root, alice.id, QStringLiteral("revoked"));
        media = &session->media();
        QVERIFY_THROWS_EXCEPTION(ApiError, test::await(media->upload(QByteArray("x"), QStringLiteral("image/png"), QString())));
    }
};

// The guiless main creates a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(MediaServiceTest)
#include "tst_media_service.moc"
