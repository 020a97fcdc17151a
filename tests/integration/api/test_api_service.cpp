// The REST client against the real test server: the session it opens and keeps, the server
// areas, addresses, time-outs and redirects, and the texts the user reads for each kind of error.

#include "app_fixture.h"
#include "await_task.h"
#include "test_server.h"

#include "api/auth_api.h"
#include "api/channels_api.h"
#include "api/admin_api.h"
#include "api/friends_api.h"
#include "api/keys_api.h"
#include "api/media_api.h"
#include "api/messages_api.h"
#include "base/log_service.h"
#include "data/account.h"
#include "net/http_client.h"
#include "screens/common/error_texts.h"
#include "storage/preferences_store.h"
#include "storage/secret_store.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <QCoro/QCoroTask>

using namespace qel;
using namespace std::chrono_literals;

namespace {

// A bare HTTP endpoint for what the test server never does: answer nothing, or redirect.
class RawHttpServer : public QTcpServer {
public:
    QByteArray reply;  // empty: never answer
    int connections = 0;
    QByteArray lastRequest;
    RawHttpServer()
    {
        listen(QHostAddress::LocalHost, 0);
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = nextPendingConnection()) {
                ++connections;
                connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    lastRequest += s->readAll();
                    if (!reply.isEmpty() && lastRequest.contains("\r\n\r\n"))
                        s->write(reply);
                });
            }
        });
    }
    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(serverPort()); }
};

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
        QCOMPARE(test::await(session->messagesApi().fetchReactions(QStringLiteral("x"))).size(), 0);
        QCOMPARE(spy.count(), 1);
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

    void addressesAndEncoding()
    {
        const ServerEndpoint local(QStringLiteral("127.0.0.1:8080"));
        QCOMPARE(local.http(QStringLiteral("/users/search"), {{QStringLiteral("username"), QStringLiteral("a b+c/ж")}}).toEncoded(),
                 QByteArray("http://127.0.0.1:8080/users/search?username=a+b%2Bc%2F%D0%B6"));
        QCOMPARE(QStringLiteral("/x/") + ServerEndpoint::pathSegment(QStringLiteral("a/b?c")), QStringLiteral("/x/a%2Fb%3Fc"));
        QCOMPARE(local.ws(QString()).toString(), QStringLiteral("ws://127.0.0.1:8080/ws?token="));
        QVERIFY(!ServerEndpoint(QStringLiteral("192.168.1.20:8080")).isSecure());
        QVERIFY(!ServerEndpoint(QStringLiteral("localhostile.example")).isSecure());
        QVERIFY(ServerEndpoint(QStringLiteral("qel.example")).isSecure());
        QCOMPARE(ServerEndpoint(QStringLiteral("qel.example")).ws(QStringLiteral("t")).scheme(), QStringLiteral("wss"));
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
