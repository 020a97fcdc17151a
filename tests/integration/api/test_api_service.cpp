#include "await_task.h"
#include "services/api_service.h"
#include "services/app_paths.h"
#include "services/log_service.h"
#include "services/preferences_store.h"
#include "services/secret_store.h"
#include "test_server.h"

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

template<typename T>
QString errorOf(QCoro::Task<T>&& task)
{
    try {
        test::await(std::move(task));
    } catch (const ApiException& e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

}  // namespace

class ApiServiceTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TestServer> server;
    std::unique_ptr<QTemporaryDir> dir;
    ApiService& api = ApiService::instance();
    PreferencesStore& prefs = PreferencesStore::instance();

    void resetStores()
    {
        prefs.resetForTests();
        SecretStore::instance().resetForTests();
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
        AppPaths::setOverride(dir->path() + QStringLiteral("/support"), dir->path() + QStringLiteral("/tmp"));
        resetStores();
        ApiService::setServerAddressForTests(server->address());
        test::await(api.logout());
    }

    void signUpVerifyAndRestoreSession()
    {
        const QString userId = test::await(api.registerUser(QStringLiteral("alice"), QStringLiteral("alice@example.test"),
                                                               QStringLiteral(" pass word ")));
        QVERIFY(!userId.isEmpty());
        QVERIFY(!api.token());

        // An unconfirmed account is refused with its id, which the verification screen needs.
        QCOMPARE(errorOf(api.login(QStringLiteral("alice"), QStringLiteral(" pass word "))), QStringLiteral("Email не подтверждён"));
        QCOMPARE(api.pendingUserId(), userId);

        QCOMPARE(errorOf(api.verifyEmail(userId, QStringLiteral("000000x"))), QStringLiteral("Неверный код подтверждения"));
        test::await(api.verifyEmail(userId, server->lastCode(userId)));
        QVERIFY(api.token());
        QCOMPARE(api.user()->id, userId);

        test::await(api.setDisplayName(QStringLiteral("Алиса")));
        test::await(api.setUsername(QStringLiteral("alice_w")));
        QCOMPARE(api.user()->label(), QStringLiteral("Алиса"));

        // The token is a secret: it is in the secret store only.
        QVERIFY(!prefs.contains(QStringLiteral("token")));
        const QString token = *api.token();

        resetStores();
        test::await(api.loadFromStorage());
        QCOMPARE(api.token(), token);
        QCOMPARE(api.user()->username, QStringLiteral("alice_w"));
        QCOMPARE(api.user()->displayName, QStringLiteral("Алиса"));
        const auto me = test::await(api.fetchMe());
        QVERIFY(me);
        QCOMPARE(me->id, userId);

        // Passwords are sent as typed, spaces included.
        test::await(api.logout());
        test::await(api.login(QStringLiteral("alice"), QStringLiteral(" pass word ")));
        QCOMPARE(api.user()->id, userId);
        QCOMPARE(errorOf(api.login(QStringLiteral("alice"), QStringLiteral("pass word"))), QStringLiteral("Неверный логин, почта или пароль"));
    }

    void unauthorizedIsRaisedOnlyForAuthorisedCalls()
    {
        QSignalSpy spy(&api, &ApiService::unauthorized);
        QCOMPARE(errorOf(api.login(QStringLiteral("nobody"), QStringLiteral("whatever1"))), QStringLiteral("Неверный логин, почта или пароль"));
        QCOMPARE(spy.count(), 0);
        QCOMPARE(errorOf(api.listFriends()), QStringLiteral("Сессия истекла. Пожалуйста, войдите снова."));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(test::await(api.fetchReactions(QStringLiteral("x"))).size(), 0);
        QCOMPARE(spy.count(), 1);
    }

    void fetchMeSignsOutOnlyWhenTheServerRejectsTheSession()
    {
        const TestUser bob = server->createUser(QStringLiteral("bob"));
        test::await(api.login(bob.login, bob.password));
        QVERIFY(prefs.contains(QStringLiteral("user_id")));

        // Unreachable server: the stored user stays.
        ApiService::setServerAddressForTests(QStringLiteral("127.0.0.1:1"));
        const auto offline = test::await(api.fetchMe());
        QVERIFY(offline);
        QCOMPARE(offline->id, bob.id);
        QVERIFY(api.token());

        ApiService::setServerAddressForTests(server->address());
        QCOMPARE(server->request("DELETE", QStringLiteral("/admin/users/") + bob.id, {}, bob.token).status, 403);
        test::await(SecretStore::instance().write(QStringLiteral("token"), QStringLiteral("revoked")));
        resetStores();
        test::await(api.loadFromStorage());
        QCOMPARE(api.token(), QStringLiteral("revoked"));
        QVERIFY(!test::await(api.fetchMe()));
        QVERIFY(!api.token());
        for (const char* key : {"user_id", "display_name", "username", "bio", "is_admin", "is_banned", "badge"})
            QVERIFY2(!prefs.contains(QString::fromLatin1(key)), key);
        QCOMPARE(test::await(SecretStore::instance().read(QStringLiteral("token"))).status, SecretRead::Absent);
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
        QCOMPARE(errorOf(api.login(carol.login, carol.password)), QStringLiteral("account is banned"));
        QVERIFY(!api.pendingUserId());
    }

    void operationsAgainstTheServer()
    {
        const TestUser dave = server->createUser(QStringLiteral("dave"));
        test::await(api.login(dave.login, dave.password));
        QCOMPARE(test::await(api.forgotPassword(QStringLiteral("dave"))), QStringLiteral("Код сброса пароля отправлен на почту"));
        QVERIFY(!test::await(api.fetchKeyVault()));
        const ChannelInfo group = test::await(api.createChannel(QStringLiteral("Друзья"), std::nullopt, false));
        QCOMPARE(group.role, QStringLiteral("creator"));
        const ChannelMessage posted = test::await(api.sendChannelMessage(group.id, QStringLiteral("привет")));
        QCOMPARE(test::await(api.getChannelMessages(group.id)).first(), posted);
        const QString mediaId = test::await(api.uploadMedia(QStringLiteral("AAEC"), QStringLiteral("application/octet-stream")));
        QCOMPARE(test::await(api.downloadMedia(mediaId)).first, QStringLiteral("AAEC"));
        QCOMPARE(errorOf(api.listAdminUsers()), QStringLiteral("forbidden"));
        test::await(api.requestEmailChange(QStringLiteral("dave2@example.test")));
        const AppUser changed = test::await(api.confirmEmailChange(QStringLiteral("dave2@example.test"), server->lastCode(dave.id)));
        QCOMPARE(changed.id, dave.id);
        QCOMPARE(api.user()->id, dave.id);  // the returned copy leaves the session's user in place
        // An identifier that would change the path is refused before any request.
        QCOMPARE(errorOf(api.cancelFriendRequest(QStringLiteral(".."))), QStringLiteral("Некорректный идентификатор"));
        QCOMPARE(errorOf(api.getChannelMessages(QStringLiteral("../keys/vault"))), QStringLiteral("invalid id"));
    }

    void addressesAndEncoding()
    {
        ApiService::setServerAddressForTests(QStringLiteral("127.0.0.1:8080"));
        QCOMPARE(api._http(QStringLiteral("/users/search"), {{QStringLiteral("username"), QStringLiteral("a b+c/ж")}}).toEncoded(),
                 QByteArray("http://127.0.0.1:8080/users/search?username=a+b%2Bc%2F%D0%B6"));
        QCOMPARE(QStringLiteral("/x/") + ApiService::pathSegment(QStringLiteral("a/b?c")), QStringLiteral("/x/a%2Fb%3Fc"));
        QCOMPARE(api.wsUri().toString(), QStringLiteral("ws://127.0.0.1:8080/ws?token="));
        ApiService::setServerAddressForTests(QStringLiteral("192.168.1.20:8080"));
        QVERIFY(!ApiService::isSecure());
        ApiService::setServerAddressForTests(QStringLiteral("localhostile.example"));
        QVERIFY(!ApiService::isSecure());
        ApiService::setServerAddressForTests(QStringLiteral("qel.example"));
        QVERIFY(ApiService::isSecure());
        QCOMPARE(api.wsUri().scheme(), QStringLiteral("wss"));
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
        QCOMPARE(ApiService::localizeServerError(text, 418), shown);
    }

    void errorBodiesThatAreNotObjects()
    {
        QCOMPARE(api._extractError({500, "[1]"}), QStringLiteral("Ошибка 500"));
        QCOMPARE(api._extractError({502, "<html>"}), QStringLiteral("Ошибка 502"));
        QCOMPARE(api._extractError({400, R"({"error":""})"}), QStringLiteral("Ошибка 400"));
    }

    void timeOutAndConnectionFailure()
    {
        RawHttpServer silent;
        const QUrl url(QStringLiteral("http://%1/health").arg(silent.address()));
        QCOMPARE(errorOf(api._get(url, {}, 1s)), ApiService::kTimeoutText);
        QVERIFY(LogService::instance().logs().last().format().endsWith(QStringLiteral("[WARN] [HTTP] Request timed out after 1s")));

        ApiService::setServerAddressForTests(QStringLiteral("127.0.0.1:1"));
        QCOMPARE(errorOf(api.listFriends()), ApiService::kConnectionText);
    }

    void redirectsAreNotFollowed()
    {
        RawHttpServer target;
        target.reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n[]";
        RawHttpServer redirecting;
        redirecting.reply = "HTTP/1.1 302 Found\r\nLocation: http://" + target.address().toLatin1()
                            + "/friends\r\nContent-Length: 0\r\n\r\n";
        const TestUser erin = server->createUser(QStringLiteral("erin"));
        test::await(api.login(erin.login, erin.password));
        ApiService::setServerAddressForTests(redirecting.address());
        QCOMPARE(errorOf(api.listFriends()), QStringLiteral("Ошибка 302"));
        QCOMPARE(target.connections, 0);
        QVERIFY(redirecting.lastRequest.contains("Authorization: Bearer "));
    }

    void tokenNeverReachesTheLog()
    {
        const TestUser fay = server->createUser(QStringLiteral("fay"));
        test::await(api.login(fay.login, fay.password));
        ApiService::setServerAddressForTests(QStringLiteral("127.0.0.1:1"));
        errorOf(api.listFriends());
        for (const LogEntry& e : LogService::instance().logs())
            QVERIFY(!e.format().contains(fay.token) && !e.format().contains(fay.password));
    }
};

QTEST_GUILESS_MAIN(ApiServiceTest)
#include "test_api_service.moc"
