// The REST client against the real test server: the session it opens and keeps, the server
// areas, addresses, time-outs and redirects, and the texts the user reads for each kind of error.

#include "app_fixture.h"
#include "await_task.h"
#include "stand_in_server.h"
#include "test_server.h"

#include "api/auth_api.h"
#include "api/channels_api.h"
#include "api/admin_api.h"
#include "api/api_reading.h"
#include "api/friends_api.h"
#include "api/keys_api.h"
#include "api/media_api.h"
#include "api/messages_api.h"
#include "base/log_service.h"
#include "data/account.h"
#include "net/http_client.h"
#include "net/transfer.h"
#include "screens/common/error_texts.h"
#include "storage/preferences_store.h"
#include "models/json_read.h"
#include "storage/secret_store.h"

#include <QFile>
#include <QPromise>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <algorithm>
#include <functional>
#include <utility>

using namespace qel;
using namespace std::chrono_literals;

namespace {

// A bare HTTP endpoint for what the test server never does: answer nothing, redirect, or send
// answers of any size and shape.
class RawHttpServer : public QTcpServer {
public:
    QByteArray reply;  // empty: never answer (unless `stream` is set)
    // Set: an answer of `stream` body bytes (a multiple of 2 MiB), written as the client takes
    // them, with its length announced or (false) in chunks of unknown total; the server stops
    // when the client goes.
    qint64 stream = 0;
    bool announceLength = true;
    int connections = 0;
    QByteArray lastRequest;
    qint64 streamed = 0;  // body bytes written by the last stream
    // Called at each turn on which the stream waits for the client to take what was written.
    std::function<void()> stalled;
    RawHttpServer()
    {
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = nextPendingConnection()) {
                ++connections;
                connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    const bool first = !lastRequest.contains("\r\n\r\n");
                    lastRequest += s->readAll();
                    if (!first || !lastRequest.contains("\r\n\r\n"))
                        return;
                    if (stream > 0)
                        startStream(s);
                    else if (!reply.isEmpty())
                        s->write(reply);
                });
            }
        });
    }
    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(serverPort()); }
    // A plain 200 answer with `body`, for the next request.
    void answer(const QByteArray& body)
    {
        stream = 0;
        lastRequest.clear();
        reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size())
                + "\r\n\r\n" + body;
    }

private:
    void startStream(QTcpSocket* s)
    {
        streamed = 0;
        s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                 + (announceLength ? "Content-Length: " + QByteArray::number(stream) : QByteArray("Transfer-Encoding: chunked"))
                 + "\r\n\r\n");
        // Paced like a fast network, so the client's event loop (the same one) keeps up. Large
        // pieces: a busy machine gives the loop few turns, and the answer must pass the limit well
        // within the client's time-out.
        auto* pace = new QTimer(s);
        connect(pace, &QTimer::timeout, s, [this, s, pace] {
            const QByteArray chunk(2 * 1024 * 1024, 'a');
            if (s->state() != QAbstractSocket::ConnectedState || streamed >= stream) {
                if (!announceLength && s->state() == QAbstractSocket::ConnectedState)
                    s->write("0\r\n\r\n");  // the last chunk
                pace->stop();
                return;
            }
            if (s->bytesToWrite() < 2 * chunk.size()) {
                s->write(announceLength ? chunk : QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n");
                streamed += chunk.size();
            } else if (stalled) {
                stalled();
            }
        });
        pace->start(0);
    }
};

// What loopback TCP can hold between the server's writes and the client's reads: the largest send
// and receive buffers the kernel grows a socket to (this machine's setting, 32 MiB on some).
qint64 loopbackBufferBytes()
{
    qint64 bytes = 0;
    for (const char* path : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"}) {
        QFile file(QString::fromLatin1(path));
        const QList<QByteArray> fields = file.open(QIODevice::ReadOnly) ? file.readAll().simplified().split(' ') : QList<QByteArray>{};
        bytes += fields.size() == 3 ? fields[2].toLongLong() : 6 * 1024 * 1024;
    }
    return bytes;
}

// What a client may hold of an answer it does not read: the sockets between it and the server,
// the server's own write buffer (up to 6 MiB) and the reply's read buffer.
qint64 inFlightBytes()
{
    return loopbackBufferBytes() + 6 * 1024 * 1024 + HttpClient::kReadBufferBytes;
}

// The text the user would read for the error the task raises.
template<typename T>
QString errorOf(QCoro::Task<T>&& task)
{
    try {
        test::await(std::move(task));
    } catch (const ApiError& e) {
        return apiErrorText(e);
    }
    return QStringLiteral("<no error>");
}

}  // namespace

class ApiServiceTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TestServer> server;
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<AppRoot> root;

    // A new process over the same folder.
    void restart(const QString& address)
    {
        test::closeRoot(root);
        root = test::makeRoot(dir->path(), address);
    }
    Session& session() { return *root->session(); }
    // A session of a user against `raw`, which answers with `bytes` in the row's shape.
    std::shared_ptr<Session> streamingSession(RawHttpServer& raw, qint64 bytes)
    {
        QFETCH(bool, announced);
        raw.stream = bytes;
        raw.announceLength = announced;
        restart(raw.address());
        return test::makeSession(*root, QStringLiteral("u"), QStringLiteral("t"));
    }
    // The shapes of a long answer: its length announced, or chunks of unknown total.
    static void addAnswerShapes()
    {
        QTest::addColumn<bool>("announced");
        QTest::newRow("length announced") << true;
        QTest::newRow("chunks of unknown total") << false;
    }

private Q_SLOTS:
    void initTestCase()
    {
        server = std::make_unique<TestServer>();
        QVERIFY2(server->isRunning(), qPrintable(server->errorString()));
    }

    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        root = test::makeRoot(dir->path(), server->address());
    }

    void cleanup() { test::closeRoot(root); }

    void signUpVerifyAndRestoreSession()
    {
        AuthApi& auth = root->auth();
        const QString userId = test::await(auth.registerUser(QStringLiteral("alice"), QStringLiteral("alice@example.test"),
                                                             QStringLiteral(" pass word ")));
        QVERIFY(!userId.isEmpty());
        QVERIFY(!root->session());

        // An unconfirmed account is refused with its id, which the verification screen needs.
        try {
            test::await(root->signIn(QStringLiteral("alice"), QStringLiteral(" pass word ")));
            QFAIL("signed in unconfirmed");
        } catch (const ApiError& e) {
            QCOMPARE(e.kind(), ApiError::Kind::emailNotVerified);
            QCOMPARE(e.pendingUserId(), userId);
            QCOMPARE(apiErrorText(e), QStringLiteral("Email не подтверждён"));
        }
        QVERIFY(!root->session());

        QCOMPARE(errorOf(root->verifyEmail(userId, QStringLiteral("000000x"))), QStringLiteral("Неверный код подтверждения"));
        test::await(root->verifyEmail(userId, server->lastCode(userId)));
        QVERIFY(root->session());
        QCOMPARE(session().userId(), userId);

        test::await(session().account().setDisplayName(QStringLiteral("Алиса")));
        test::await(session().account().setUsername(QStringLiteral("alice_w")));
        QCOMPARE(session().account().user().label(), QStringLiteral("Алиса"));

        // The token is a secret: it is in the secret store only.
        QVERIFY(!root->preferences().contains(QStringLiteral("token")));
        const QString token = session().token();

        restart(server->address());
        const StoredSession stored = test::await(root->loadStoredSession());
        QCOMPARE(stored.token, token);
        QCOMPARE(stored.user->username, QStringLiteral("alice_w"));
        QCOMPARE(stored.user->displayName, QStringLiteral("Алиса"));
        const auto restored = test::await(root->openSession(*stored.token, *stored.user, false));
        QCOMPARE(test::await(restored->account().refresh()), Account::Refresh::updated);
        QCOMPARE(restored->account().id(), userId);

        // Passwords are sent as typed, spaces included.
        test::await(root->signOut());
        test::await(root->signIn(QStringLiteral("alice"), QStringLiteral(" pass word ")));
        QCOMPARE(session().userId(), userId);
        QCOMPARE(errorOf(root->signIn(QStringLiteral("alice"), QStringLiteral("pass word"))), QStringLiteral("Неверный логин, почта или пароль"));
    }

    void unauthorizedIsRaisedOnlyForAuthorisedCalls()
    {
        auto session = test::makeSession(*root, QStringLiteral("nobody"), QStringLiteral("bogus-token"));
        QSignalSpy spy(&session->account(), &Account::unauthorized);
        QCOMPARE(errorOf(root->signIn(QStringLiteral("nobody"), QStringLiteral("whatever1"))), QStringLiteral("Неверный логин, почта или пароль"));
        QCOMPARE(spy.count(), 0);
        QCOMPARE(errorOf(session->friendsApi().listFriends()), QStringLiteral("Сессия истекла. Пожалуйста, войдите снова."));
        QCOMPARE(spy.count(), 1);
        // An answer taken in pieces is refused the same way, and no piece is taken.
        int marks = 0;
        QCOMPARE(errorOf(session->messagesApi().historyMarks(QStringLiteral("x"), [&](qsizetype, const api::MessageMark&) { ++marks; })),
                 QStringLiteral("Сессия истекла. Пожалуйста, войдите снова."));
        QCOMPARE(spy.count(), 2);
        QCOMPARE(marks, 0);
        QCOMPARE(test::await(session->messagesApi().fetchReactions(QStringLiteral("x"))).size(), 0);
        QCOMPARE(spy.count(), 2);
        test::closeSession(session);
    }

    void refreshTellsARejectedSessionFromAnUnreachableServer()
    {
        const TestUser bob = server->createUser(QStringLiteral("bob"));
        test::await(root->signIn(bob.login, bob.password));
        QVERIFY(root->preferences().contains(QStringLiteral("user_id")));

        // Unreachable server: the stored user stays.
        restart(test::kNoServer);
        StoredSession stored = test::await(root->loadStoredSession());
        auto offline = test::await(root->openSession(*stored.token, *stored.user, false));
        QCOMPARE(test::await(offline->account().refresh()), Account::Refresh::offline);
        QCOMPARE(offline->account().id(), bob.id);

        restart(server->address());
        QCOMPARE(server->request("DELETE", QStringLiteral("/admin/users/") + bob.id, {}, bob.token).status, 403);
        QVERIFY(test::await(root->secrets().write(QStringLiteral("token"), QStringLiteral("revoked"))));
        stored = test::await(root->loadStoredSession());
        QCOMPARE(stored.token, QStringLiteral("revoked"));
        auto rejected = test::await(root->openSession(*stored.token, *stored.user, false));
        QCOMPARE(test::await(rejected->account().refresh()), Account::Refresh::rejected);
        test::await(root->signOut());
        for (const char* key : {"user_id", "display_name", "username", "bio", "is_admin", "is_banned", "badge"})
            QVERIFY2(!root->preferences().contains(QString::fromLatin1(key)), key);
        QCOMPARE(test::await(root->secrets().read(QStringLiteral("token"))).status, SecretRead::Absent);
    }

    void loginForbiddenTexts()
    {
        const TestUser carol = server->createUser(QStringLiteral("carol"));
        const TestUser admin = server->createUser(QStringLiteral("root1"));
        QVERIFY(server->makeAdmin(admin.id));
        QCOMPARE(server->request("POST", QStringLiteral("/admin/ban/") + carol.id,
                                 QJsonObject{{QStringLiteral("is_banned"), true}, {QStringLiteral("reason"), QJsonValue::Null}},
                                 admin.token)
                     .status,
                 200);
        // A 403 with its own text is shown as it came, without translation.
        try {
            test::await(root->signIn(carol.login, carol.password));
            QFAIL("a banned account signed in");
        } catch (const ApiError& e) {
            QCOMPARE(e.kind(), ApiError::Kind::forbidden);
            QVERIFY(e.pendingUserId().isEmpty());
            QCOMPARE(apiErrorText(e), QStringLiteral("account is banned"));
        }
    }

    void operationsAgainstTheServer()
    {
        const TestUser dave = server->createUser(QStringLiteral("dave"));
        auto dav = test::openSession(*root, dave);
        test::await(root->auth().forgotPassword(QStringLiteral("dave")));
        QVERIFY(!test::await(dav->keysApi().fetchKeyVault()));
        ChannelsApi& channels = dav->channelsApi();
        const ChannelInfo group = test::await(channels.createChannel(QStringLiteral("Друзья"), std::nullopt, false));
        QCOMPARE(group.role, QStringLiteral("creator"));
        const ChannelMessage posted = test::await(channels.sendChannelMessage(group.id, QStringLiteral("привет")));
        QCOMPARE(test::await(channels.getChannelMessages(group.id)).first(), posted);
        const QString mediaId = test::await(dav->mediaApi().uploadMedia(QStringLiteral("AAEC"), QStringLiteral("application/octet-stream")));
        QCOMPARE(test::await(dav->mediaApi().downloadMedia(mediaId)).first, QStringLiteral("AAEC"));
        QCOMPARE(errorOf(dav->adminApi().listAdminUsers()), QStringLiteral("forbidden"));
        test::await(dav->account().requestEmailChange(QStringLiteral("dave2@example.test")));
        const AppUser changed = test::await(dav->account().confirmEmailChange(QStringLiteral("dave2@example.test"), server->lastCode(dave.id)));
        QCOMPARE(changed.id, dave.id);
        QCOMPARE(dav->account().id(), dave.id);
        // An identifier that would change the path is refused before any request.
        QCOMPARE(errorOf(dav->friendsApi().cancelFriendRequest(QStringLiteral(".."))), QStringLiteral("Некорректный идентификатор"));
        QCOMPARE(errorOf(channels.getChannelMessages(QStringLiteral("../keys/vault"))), QStringLiteral("invalid id"));
    }

    // Plain HTTP and WS only for a host that is local as a whole: a name that merely begins like
    // one would carry the token in clear.
    // The two reset steps give the server's "message", or their own words when it sent none.
    void passwordResetTexts()
    {
        const TestUser erin = server->createUser(QStringLiteral("erin"));
        QCOMPARE(test::await(root->auth().forgotPassword(QStringLiteral("erin"))),
                 QStringLiteral("Код сброса пароля отправлен на почту"));
        QCOMPARE(test::await(root->auth().resetPassword(QStringLiteral("erin"), server->lastCode(erin.id),
                                                        QStringLiteral("newpassword1"))),
                 QStringLiteral("Пароль успешно изменён"));

        StandInServer said;
        said.answer(QStringLiteral("/auth/forgot-password"), R"({"message":"Письмо отправлено"})");
        said.answer(QStringLiteral("/auth/reset-password"), R"({"message":""})");
        QTemporaryDir otherDir;
        std::unique_ptr<AppRoot> other = test::makeRoot(otherDir.path(), said.address());
        QCOMPARE(test::await(other->auth().forgotPassword(QStringLiteral("erin"))), QStringLiteral("Письмо отправлено"));
        QCOMPARE(test::await(other->auth().resetPassword(QStringLiteral("erin"), QStringLiteral("123456"),
                                                         QStringLiteral("newpassword1"))),
                 QString());
        test::closeRoot(other);
    }

    void plainOnlyForLocalHosts_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("secure");
        QTest::newRow("localhost") << "localhost:8080" << false;
        QTest::newRow("LOCALHOST") << "LOCALHOST" << false;
        QTest::newRow("loopback") << "127.0.0.1:8787" << false;
        QTest::newRow("other loopback") << "127.12.0.9" << false;
        QTest::newRow("home network") << "192.168.1.20:8080" << false;
        QTest::newRow("home network edge") << "192.168.255.255" << false;
        QTest::newRow("name beginning with localhost") << "localhost.example.com" << true;
        QTest::newRow("localhostile") << "localhostile.example" << true;
        QTest::newRow("name beginning with 192.168.") << "192.168.evil.test" << true;
        QTest::newRow("name beginning with 127.0.0.1") << "127.0.0.1.nip.example" << true;
        QTest::newRow("next network") << "192.169.0.1" << true;
        QTest::newRow("public address") << "8.8.8.8:80" << true;
        QTest::newRow("IPv6 loopback") << "[::1]:8080" << true;
        QTest::newRow("server name") << "qel.example" << true;
    }

    void plainOnlyForLocalHosts()
    {
        QFETCH(QString, address);
        QFETCH(bool, secure);
        const ServerEndpoint endpoint(address);
        QCOMPARE(endpoint.isSecure(), secure);
        QCOMPARE(endpoint.http(QStringLiteral("/me")).scheme(), secure ? QStringLiteral("https") : QStringLiteral("http"));
        QCOMPARE(endpoint.ws(QStringLiteral("t")).scheme(), secure ? QStringLiteral("wss") : QStringLiteral("ws"));
    }

    // An answer too large to take is cut off as it arrives, with its own error, and the next
    // request goes through.
    void oversizedAnswersAreCutOff_data() { addAnswerShapes(); }

    void oversizedAnswersAreCutOff()
    {
        RawHttpServer hostile;
        auto session = streamingSession(hostile, 200LL * 1024 * 1024);
        QCOMPARE(errorOf(session->friendsApi().listFriends()), QStringLiteral("Сервер прислал слишком большой ответ — он не принят"));
        // Cut off as it came: past the limit the server got no further than what is in flight.
        QVERIFY2(hostile.streamed <= HttpClient::kMaxAnswerBytes + inFlightBytes(),
                 qPrintable(QStringLiteral("%1 streamed, %2 in flight").arg(hostile.streamed).arg(inFlightBytes())));
        QVERIFY(root->log().logs().last().message.startsWith(QStringLiteral("An answer of more than")));
        // Handed on in pieces, all of them count.
        hostile.lastRequest.clear();  // the next request is streamed too
        const HttpClient::TakePiece ignore = [](QByteArray) { return QtFuture::makeReadyFuture(); };
        QCOMPARE(errorOf(session->http().getInPieces(QStringLiteral("/messages/history"), {}, ignore)),
                 QStringLiteral("Сервер прислал слишком большой ответ — он не принят"));
        QVERIFY2(hostile.streamed <= HttpClient::kMaxAnswerBytes + inFlightBytes(), qPrintable(QString::number(hostile.streamed)));

        hostile.answer(R"([{"id":"f1","display_name":"Fay"}])");
        const QList<AppUser> friends = test::await(session->friendsApi().listFriends());
        QCOMPARE(friends.size(), 1);
        test::closeSession(session);
    }

    // A long answer reports each piece as it is taken, rising to its whole length, so a download's
    // ring moves however few turns the event loop gets; of unknown total it tells the total at
    // the end.
    void aLongAnswerReportsEachPiece_data() { addAnswerShapes(); }

    void aLongAnswerReportsEachPiece()
    {
        RawHttpServer streaming;
        auto session = streamingSession(streaming, 40LL * 1024 * 1024);
        Transfer transfer;
        QList<QPair<qint64, qint64>> reports;
        connect(&transfer, &Transfer::progressed, this, [&](qint64 done, qint64 total) { reports.append({done, total}); });
        HttpClient& http = session->http();
        const HttpAnswer answer = test::await(http.send("GET", http.endpoint().http(QStringLiteral("/media/m")), {},
                                                        http.authHeaders(), 60s, HttpClient::kMaxAnswerBytes, &transfer));
        QCOMPARE(answer.body.size(), streaming.stream);
        QVERIFY(!reports.isEmpty());
        QCOMPARE(reports.last(), qMakePair(streaming.stream, streaming.stream));
        for (qsizetype i = 0; i + 1 < reports.size(); ++i) {
            QVERIFY(reports[i].first <= reports[i + 1].first);
            QCOMPARE(reports[i].second, streaming.announceLength ? streaming.stream : 0);
        }
        // The reply holds at most its read buffer (and the piece being added to it) between reads.
        QVERIFY2(reports.size() >= streaming.stream / (4 * HttpClient::kReadBufferBytes), qPrintable(QString::number(reports.size())));
        test::closeSession(session);
    }

    // A long answer handed on in pieces: each once the one before is taken, none larger than what
    // the reply holds; while a piece is held the server gets no further than what is in flight,
    // and once it is let go the answer goes on to its end.
    void aLongAnswerIsHandedOnInPieces_data() { addAnswerShapes(); }

    void aLongAnswerIsHandedOnInPieces()
    {
        RawHttpServer streaming;
        auto session = streamingSession(streaming, 128LL * 1024 * 1024);
        qint64 taken = 0;
        qint64 largest = 0;
        int pieces = 0;
        bool taking = false;
        bool overlapped = false;
        std::function<void()> letFirstGo;
        qint64 streamedWhileHeld = -1;
        streaming.stalled = [&] {
            if (!letFirstGo)
                return;
            streamedWhileHeld = streaming.streamed;
            std::exchange(letFirstGo, {})();
        };
        // Each piece is taken a turn of the event loop later; the first once the server stalls.
        const HttpClient::TakePiece take = [&](QByteArray piece) {
            overlapped = overlapped || taking;
            taking = true;
            ++pieces;
            taken += piece.size();
            largest = std::max(largest, piece.size());
            const auto done = std::make_shared<QPromise<void>>();
            done->start();
            const auto finish = [&taking, done] {
                taking = false;
                done->finish();
            };
            if (pieces == 1)
                letFirstGo = finish;
            else
                QTimer::singleShot(0, this, finish);
            return done->future();
        };
        test::await(session->http().getInPieces(QStringLiteral("/messages/history"), {}, take, 120s, 2 * streaming.stream));
        QCOMPARE(taken, streaming.stream);
        QVERIFY(!overlapped);
        QVERIFY2(largest <= 2 * HttpClient::kReadBufferBytes, qPrintable(QString::number(largest)));
        QVERIFY2(streamedWhileHeld >= 0 && streamedWhileHeld <= largest + inFlightBytes(),
                 qPrintable(QStringLiteral("%1 streamed, %2 in flight").arg(streamedWhileHeld).arg(inFlightBytes())));
        QVERIFY2(pieces >= streaming.stream / (2 * HttpClient::kReadBufferBytes), qPrintable(QString::number(pieces)));
        test::closeSession(session);
    }

    // An answer in pieces ends where a piece fails, or where the client closes while one is being
    // taken, with that error: the server is read no further, and after a failed piece the next
    // request goes through.
    void anAnswerInPiecesEndsEarly_data()
    {
        QTest::addColumn<bool>("announced");
        QTest::addColumn<bool>("closing");
        QTest::newRow("a piece fails") << true << false;
        QTest::newRow("the client closes") << false << true;
    }

    void anAnswerInPiecesEndsEarly()
    {
        QFETCH(bool, closing);
        RawHttpServer hostile;
        auto session = streamingSession(hostile, 200LL * 1024 * 1024);
        HttpClient& http = session->http();
        int pieces = 0;
        QPromise<void> held;
        const HttpClient::TakePiece take = [&](QByteArray) {
            ++pieces;
            if (!closing)
                return api::detail::listReader().run([] { throw FormatError(QStringLiteral("a piece that does not read")); });
            QTimer::singleShot(0, this, [&http] { http.close(); });
            held.start();
            return held.future();
        };
        QString ended;
        try {
            test::await(http.getInPieces(QStringLiteral("/messages/history"), {}, take, 60s, 2 * hostile.stream));
        } catch (const ApiError& e) {
            ended = e.kind() == ApiError::Kind::closed ? QStringLiteral("closed") : QString::fromUtf8(e.what());
        } catch (const FormatError& e) {
            ended = QString::fromUtf8(e.what());
        }
        QCOMPARE(ended, closing ? QStringLiteral("closed") : QStringLiteral("a piece that does not read"));
        QCOMPARE(pieces, 1);
        QVERIFY2(hostile.streamed <= 2 * HttpClient::kReadBufferBytes + inFlightBytes(), qPrintable(QString::number(hostile.streamed)));
        if (!closing) {
            hostile.answer(R"([{"id":"f1","display_name":"Fay"}])");
            QCOMPARE(test::await(session->friendsApi().listFriends()).size(), 1);
        }
        test::closeSession(session);
    }

    // A long body reports each piece sent, rising to its whole length, not a step a tenth of a
    // second: a body sent within that showed nothing between none and all.
    void aLongBodyReportsEachPieceSent()
    {
        const TestUser hal = server->createUser(QStringLiteral("hal"));
        auto session = test::makeSession(*root, hal);
        Transfer transfer;
        QList<qint64> sent;
        connect(&transfer, &Transfer::progressed, this, [&](qint64 done, qint64) { sent.append(done); });
        const QByteArray body = MediaApi::uploadBody(QByteArray(30 * 1024 * 1024, 'x'), QStringLiteral("application/octet-stream"));
        QVERIFY(!test::await(session->mediaApi().uploadMediaBody(body, &transfer)).isEmpty());
        QVERIFY(!sent.isEmpty());
        QCOMPARE(sent.last(), body.size());
        QVERIFY(std::is_sorted(sent.cbegin(), sent.cend()));
        QVERIFY2(sent.size() >= 20, qPrintable(QString::number(sent.size())));
        test::closeSession(session);
    }

    // One bad record costs that record, logged; the rest of the history is shown.
    void malformedRecordIsSkipped()
    {
        RawHttpServer hostile;
        const QByteArray good = R"({"id":"m%1","sender_id":"a","receiver_id":"b","content":"x","created_at":"2026-03-01T09:00:0%1Z"})";
        hostile.answer("[" + QByteArray(good).replace("%1", "1") + R"(,{"id":"m2","sender_id":"a"},7,)"
                       + R"({"id":"m3","sender_id":"a","receiver_id":"b","content":"x","created_at":"not a time"},)"
                       + QByteArray(good).replace("%1", "4") + "]");
        restart(hostile.address());
        auto session = test::makeSession(*root, QStringLiteral("b"), QStringLiteral("t"));
        const QList<ChatMessage> history = test::await(session->messagesApi().history(QStringLiteral("a")));
        QCOMPARE(history.size(), 2);
        QCOMPARE(history[0].id, QStringLiteral("m1"));
        QCOMPARE(history[1].id, QStringLiteral("m4"));
        int skipped = 0;
        for (const LogEntry& e : root->log().logs())
            skipped += e.message.startsWith(QStringLiteral("Skipped record ")) ? 1 : 0;
        QCOMPARE(skipped, 3);
        test::closeSession(session);
    }

    // Nothing a server sends is stored when it is larger than the store would read back: the
    // sign-in fails with its own error and the next start still finds the session before it.
    void oversizedTokenOrFieldIsNotStored()
    {
        const TestUser gil = server->createUser(QStringLiteral("gil"));
        test::await(root->signIn(gil.login, gil.password));
        const QString token = root->session()->token();
        const QByteArray secretsBefore = [&] {
            QFile f(root->paths().appSupportDir + QStringLiteral("/secrets.json"));
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();
        QVERIFY(!secretsBefore.isEmpty());

        RawHttpServer hostile;
        const QByteArray bigToken(json::kMaxTextChars + 1, 't');
        hostile.answer(R"({"token":")" + bigToken + R"(","user":{"id":"evil"}})");
        restart(hostile.address());
        try {
            test::await(root->signIn(QStringLiteral("gil"), QStringLiteral("password123")));
            QFAIL("an oversized token was taken");
        } catch (const ApiError& e) {
            QCOMPARE(apiErrorText(e), QStringLiteral("Сервер прислал слишком большой ответ — он не принят"));
        }
        // A user record with a field over the limit is refused too; the stored user stays.
        hostile.answer(R"({"id":")" + gil.id.toUtf8() + R"(","bio":")" + QByteArray(json::kMaxTextChars + 1, 'b') + R"("})");
        auto session = test::makeSession(*root, gil);
        QCOMPARE(test::await(session->account().refresh()), Account::Refresh::offline);
        test::closeSession(session);

        restart(server->address());
        const StoredSession stored = test::await(root->loadStoredSession());
        QCOMPARE(stored.token.value_or(QString()), token);
        QVERIFY(stored.user && stored.user->id == gil.id && !stored.user->bio);
    }

    void addressesAndEncoding()
    {
        const ServerEndpoint local(QStringLiteral("127.0.0.1:8080"));
        QCOMPARE(local.http(QStringLiteral("/users/search"), {{QStringLiteral("username"), QStringLiteral("a b+c/ж")}}).toEncoded(),
                 QByteArray("http://127.0.0.1:8080/users/search?username=a+b%2Bc%2F%D0%B6"));
        QCOMPARE(QStringLiteral("/x/") + ServerEndpoint::pathSegment(QStringLiteral("a/b?c")), QStringLiteral("/x/a%2Fb%3Fc"));
        QCOMPARE(local.ws(QString()).toString(), QStringLiteral("ws://127.0.0.1:8080/ws?token="));
    }

    void serverErrorTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        QTest::newRow("case and spaces") << QStringLiteral("  Invalid Credentials ") << QStringLiteral("Неверный логин, почта или пароль");
        QTest::newRow("username rule prefix") << QStringLiteral("USERNAME must be 3-20 chars, latin only")
                                              << QStringLiteral("Имя пользователя должно содержать 3–20 символов (латиница, цифры и \"_\")");
        QTest::newRow("unknown kept, trimmed") << QStringLiteral("  Something Odd ") << QStringLiteral("Something Odd");
        QTest::newRow("empty") << QString() << QStringLiteral("Ошибка 418");
        QTest::newRow("banned") << QStringLiteral("account is banned") << QStringLiteral("Аккаунт заблокирован");
    }
    void serverErrorTexts()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(localizeServerError(text, 418), shown);
    }

    void errorBodiesThatAreNotObjects()
    {
        HttpClient http(ServerEndpoint(test::kNoServer));
        QCOMPARE(apiErrorText(http.errorOf({500, "[1]"})), QStringLiteral("Ошибка 500"));
        QCOMPARE(apiErrorText(http.errorOf({502, "<html>"})), QStringLiteral("Ошибка 502"));
        QCOMPARE(apiErrorText(http.errorOf({400, R"({"error":""})"})), QStringLiteral("Ошибка 400"));
    }

    void timeOutAndConnectionFailure()
    {
        RawHttpServer silent;
        HttpClient http(ServerEndpoint(silent.address()));
        const QUrl url(QStringLiteral("http://%1/health").arg(silent.address()));
        QCOMPARE(errorOf(http.send("GET", url, {}, {}, 1s)), kTimeoutText);
        QVERIFY(root->log().logs().last().format().endsWith(QStringLiteral("[WARN] [HTTP] Request timed out after 1s")));
        const HttpClient::TakePiece ignore = [](QByteArray) { return QtFuture::makeReadyFuture(); };
        QCOMPARE(errorOf(http.getInPieces(QStringLiteral("/health"), {}, ignore, 1s)), kTimeoutText);

        restart(test::kNoServer);
        auto offline = test::makeSession(*root, QStringLiteral("u"), QStringLiteral("t"));
        QCOMPARE(errorOf(offline->friendsApi().listFriends()), kConnectionText);
        test::closeSession(offline);
    }

    void redirectsAreNotFollowed()
    {
        RawHttpServer target;
        target.reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]";
        RawHttpServer redirecting;
        redirecting.reply = "HTTP/1.1 302 Found\r\nLocation: http://" + target.address().toLatin1()
                            + "/friends\r\nContent-Length: 0\r\n\r\n";
        const TestUser erin = server->createUser(QStringLiteral("erin"));
        restart(redirecting.address());
        auto session = test::makeSession(*root, erin);
        QCOMPARE(errorOf(session->friendsApi().listFriends()), QStringLiteral("Ошибка 302"));
        QCOMPARE(target.connections, 0);
        QVERIFY(redirecting.lastRequest.contains("Authorization: Bearer "));
        test::closeSession(session);
    }

    void tokenNeverReachesTheLog()
    {
        const TestUser fay = server->createUser(QStringLiteral("fay"));
        test::await(root->signIn(fay.login, fay.password));
        const QString token = session().token();
        restart(test::kNoServer);
        auto offline = test::makeSession(*root, fay.id, token);
        errorOf(offline->friendsApi().listFriends());
        for (const LogEntry& e : root->log().logs())
            QVERIFY(!e.format().contains(token) && !e.format().contains(fay.password));
        test::closeSession(offline);
    }
};

QTEST_GUILESS_MAIN(ApiServiceTest)
#include "test_api_service.moc"
