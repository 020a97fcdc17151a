// Smoke test of qel-testserver itself: the few behaviours every client test leans on.
#include "test_server.h"

#include <QJsonDocument>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QWebSocket>

#include <QFile>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

namespace {

// A socket that keeps every frame it receives, in order.
class WsClient {
public:
    // The proxy is switched off so that the connection goes straight to the test server on the
    // loopback address, whatever proxy the application or the system is set to use.
    WsClient()
    {
        _socket.setProxy(QNetworkProxy::NoProxy);
        // Runs from the event loop, so frames pile up during waits in other calls too. Text that
        // is not a JSON object is kept as an empty object and still takes a place in the list.
        QObject::connect(&_socket, &QWebSocket::textMessageReceived, &_socket, [this](const QString &text) {
            frames.append(QJsonDocument::fromJson(text.toUtf8()).object());
        });
    }

    // Runs the event loop for up to five seconds until the WebSocket handshake is through. False
    // means the connected state was not seen in that time. Frames that come in during the wait are
    // already in the list when this returns.
    bool open(const QUrl &url)
    {
        _socket.open(url);
        return QTest::qWaitFor([&] { return _socket.state() == QAbstractSocket::ConnectedState; }, 5000);
    }

    void send(const QJsonObject &frame) { _socket.sendTextMessage(QString::fromUtf8(QJsonDocument(frame).toJson())); }
    void sendRaw(const QString &text) { _socket.sendTextMessage(text); }

    // Waits for the next frame of that type and takes it (with every frame before it) off the list.
    QJsonObject take(const QString &type, int timeoutMs = 5000)
    {
        // Stays empty when the wait runs out, so a caller sees a missing frame as empty or default
        // field values.
        QJsonObject found;
        (void)QTest::qWaitFor(
            [&] {
                // The list is searched before anything is waited for, so a frame that came earlier
                // is found at once. With presence, ack and new_message queued, taking "ack"
                // returns the second and leaves new_message; the presence frame is lost, so types
                // have to be taken in the order they are expected.
                for (qsizetype i = 0; i < frames.size(); ++i) {
                    if (frames[i].value("type").toString() == type) {
                        found = frames[i];
                        frames.remove(0, i + 1);
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
        return found;
    }

    // Counts what is in the list at this moment, without waiting and without the frames that
    // take() has removed.
    int count(const QString &type) const
    {
        return int(std::count_if(frames.cbegin(), frames.cend(),
                                 [&](const QJsonObject &f) { return f.value("type").toString() == type; }));
    }

    QWebSocket &socket() { return _socket; }
    QList<QJsonObject> frames;

private:
    QWebSocket _socket;
};

// Waits, without running the event loop, until process `pid` has ended and is left for its parent
// to collect.
bool endedUncollected(qint64 pid)
{
    // A thousand rounds of 10 ms give the process about ten seconds. Sleeping instead of spinning
    // the event loop matters: with the loop running, QProcess could notice the exit and collect
    // the process, and the state looked for here would be gone.
    for (int i = 0; i < 1000; ++i) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        // With no readable entry the process no longer exists or was already collected, so the
        // awaited state can't come any more.
        if (!stat.open(QIODevice::ReadOnly))
            return false;
        const QByteArray text = stat.readAll();
        // The state letter follows the command name, which stands in brackets and may itself hold
        // spaces or brackets, hence the search for the last one. In "42 (a) b) Z 1" the letter
        // sits two places after the final bracket; Z marks a process that has ended but is not
        // collected.
        if (text.mid(text.lastIndexOf(')') + 2, 1) == "Z")
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

} // namespace

// Qt Test runs these slots in the order they are declared, all against one server whose accounts
// pile up. A new test therefore needs logins and emails that no other test uses, and its place in
// the list can matter to tests that read the server's totals.
class TestServerSmoke : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs before the tests; a failure in it makes Qt Test skip them all.
    void initTestCase();
    void registration_data();
    void registration();
    void verificationAndSignIn();
    void authorisation();
    void adminAndBan();
    void messagingOverWebSocket();
    void oneTimePreKeyHandedOutOnce();
    void restartKeepsSession();
    void restartAfterTheServerEndedUnseen();

private:
    std::unique_ptr<TestServer> _server;
};

void TestServerSmoke::initTestCase()
{
    _server = std::make_unique<TestServer>();
    QVERIFY2(_server->isRunning(), qPrintable(_server->errorString()));
    QCOMPARE(_server->address(), QStringLiteral("127.0.0.1:%1").arg(_server->port()));
    // This account has to exist before the registration rows that expect a clash of login or
    // email.
    QVERIFY(_server->createUser(QStringLiteral("taken"), QStringLiteral("taken@example.test")).isValid());
}

// The bodies are raw bytes because some rows are not valid JSON and could not be built as a
// QJsonObject. The error column stays empty for the 201 row, where registration() looks for a user
// id instead.
void TestServerSmoke::registration_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error");

    QTest::newRow("ok") << QByteArray(R"({"login":"newbie","email":"newbie@example.test","password":"password1"})")
                        << 201 << QString();
    QTest::newRow("short login") << QByteArray(R"({"login":"ab","email":"ab@example.test","password":"password1"})")
                                 << 400 << "login must be at least 3 characters";
    // Seven characters, one short of the minimum.
    QTest::newRow("short password") << QByteArray(R"({"login":"abc","email":"abc@example.test","password":"1234567"})")
                                    << 400 << "password must be at least 8 characters";
    QTest::newRow("bad email") << QByteArray(R"({"login":"abc","email":"abc.example.test","password":"password1"})")
                               << 400 << "invalid email";
    // The email is a free one, so the login alone can cause the conflict, and it has to be matched
    // without regard to case. The next row turns this round, with a free login and a used email.
    QTest::newRow("login taken, other case")
        << QByteArray(R"({"login":"TAKEN","email":"other@example.test","password":"password1"})") << 409
        << "login already taken";
    QTest::newRow("email taken") << QByteArray(R"({"login":"other","email":"taken@example.test","password":"password1"})")
                                 << 409 << "email already registered";
    QTest::newRow("malformed JSON") << QByteArray(R"({"login":"abc",)") << 400 << "invalid JSON body";
    // Valid JSON, but an array at the top level, which has to get the same answer as broken JSON.
    QTest::newRow("not an object") << QByteArray(R"(["abc"])") << 400 << "invalid JSON body";
    QTest::newRow("wrong type") << QByteArray(R"({"login":123,"email":"n@example.test","password":"password1"})")
                                << 400 << "missing or invalid field: login";
}

void TestServerSmoke::registration()
{
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QString, error);
    const TestReply r = _server->rawRequest("POST", QStringLiteral("/auth/register"), body);
    QCOMPARE(r.status, status);
    if (status == 201)
        QVERIFY(!r.object().value("user_id").toString().isEmpty());
    else
        QCOMPARE(r.error(), error);
}

// Walks one account through its states in order: registered, wrong code, expired code, fresh code,
// verified, signed in. Each step relies on the state left by the one before.
void TestServerSmoke::verificationAndSignIn()
{
    const TestReply reg = _server->request("POST", QStringLiteral("/auth/register"),
                                           QJsonObject{{"login", "carol"}, {"email", "Carol@Example.test"},
                                                       {"password", "password1"}});
    QCOMPARE(reg.status, 201);
    const QString id = reg.object().value("user_id").toString();

    // Unverified: refused with the id that opens the verification screen.
    TestReply login = _server->request("POST", QStringLiteral("/auth/login"),
                                       QJsonObject{{"login", "carol"}, {"password", "password1"}});
    QCOMPARE(login.status, 403);
    QCOMPARE(login.object().value("user_id").toString(), id);

    const QString code = _server->lastCode(id);
    QVERIFY(QRegularExpression(QStringLiteral("^\\d{6}$")).match(code).hasMatch());
    const auto verify = [&](const QString &c) {
        return _server->request("POST", QStringLiteral("/auth/verify-email"), QJsonObject{{"user_id", id}, {"code", c}});
    };
    // The code is random to the test, so the wrong one is picked to differ from it: 111111 when
    // the real code is 000000, otherwise 000000.
    QCOMPARE(verify(code == "000000" ? "111111" : "000000").error(), QStringLiteral("incorrect code"));
    QVERIFY(_server->expireCodes(id));
    // The code itself is right here, so the refusal can come from its age alone.
    QCOMPARE(verify(code).error(), QStringLiteral("code expired, request a new one"));
    QCOMPARE(_server->request("POST", QStringLiteral("/auth/resend-code"), QJsonObject{{"user_id", id}}).status, 200);
    // The code is read again because the resend replaces the expired one.
    const TestReply ok = verify(_server->lastCode(id));
    QCOMPARE(ok.status, 200);
    QVERIFY(!ok.object().value("token").toString().isEmpty());
    QCOMPARE(ok.object().value("user").toObject().value("id").toString(), id);
    // Sends the old, expired code on purpose: once the account is verified, that answer has to win
    // over any complaint about the code.
    QCOMPARE(verify(code).error(), QStringLiteral("email already verified"));

    login = _server->request("POST", QStringLiteral("/auth/login"),
                             QJsonObject{{"login", "carol"}, {"password", "wrong-password"}});
    QCOMPARE(login.status, 401);
    QCOMPARE(login.error(), QStringLiteral("invalid credentials"));
    // Signs in by email instead of login, in lower case although the account was registered with
    // capitals.
    login = _server->request("POST", QStringLiteral("/auth/login"),
                             QJsonObject{{"login", "carol@example.test"}, {"password", "password1"}});
    QCOMPARE(login.status, 200);
    // Signing in has to issue a token of its own, not repeat the one handed out on verification.
    QVERIFY(login.object().value("token").toString() != ok.object().value("token").toString());
}

void TestServerSmoke::authorisation()
{
    const TestUser dave = _server->createUser(QStringLiteral("dave"));
    QVERIFY(dave.isValid());
    // An absent token and an unknown one must get the same answer; the whole body is compared, so
    // an extra field would fail as well.
    for (const QString &token : {QString(), QStringLiteral("not-a-token")}) {
        const TestReply r = _server->request("GET", QStringLiteral("/me"), QJsonValue::Undefined, token);
        QCOMPARE(r.status, 401);
        QCOMPARE(r.object(), QJsonObject({{"error", "unauthorized"}}));
    }
    const TestReply me = _server->request("GET", QStringLiteral("/me"), QJsonValue::Undefined, dave.token);
    QCOMPARE(me.status, 200);
    QCOMPARE(me.object().value("id").toString(), dave.id);

    // The token is valid, so the 400 is about the body, which is not JSON.
    QCOMPARE(_server->rawRequest("PATCH", QStringLiteral("/me/bio"), "{bio", dave.token).status, 400);
    // Identifiers that try to leave their path segment, or name nobody.
    QCOMPARE(_server->request("GET", QStringLiteral("/keys/bundle/a%2Fb"), {}, dave.token).status, 400);
    // %2F is an encoded slash, so this segment decodes to "../../x". It has to be refused as
    // malformed with 400, while a well-formed id that belongs to nobody gets 404.
    QCOMPARE(_server->request("GET", QStringLiteral("/keys/bundle/..%2F..%2Fx"), {}, dave.token).status, 400);
    QCOMPARE(_server->request("GET", QStringLiteral("/keys/bundle/nobody"), {}, dave.token).status, 404);
    QCOMPARE(_server->request("GET", QStringLiteral("/no/such/path"), {}, dave.token).error(), QStringLiteral("not found"));
}

void TestServerSmoke::adminAndBan()
{
    const TestUser boss = _server->createUser(QStringLiteral("boss"));
    const TestUser eve = _server->createUser(QStringLiteral("eve"));
    QCOMPARE(_server->request("GET", QStringLiteral("/admin/users"), {}, boss.token).object(),
             QJsonObject({{"error", "forbidden"}}));
    // The token stays the one issued before the promotion, so the next request passes only if the
    // server goes by the user's present role.
    QVERIFY(_server->makeAdmin(boss.id));
    QCOMPARE(_server->request("GET", QStringLiteral("/admin/users"), {}, boss.token).status, 200);

    QCOMPARE(_server->request("POST", "/admin/ban/" + eve.id, QJsonObject{{"is_banned", true}, {"reason", "spam"}},
                              boss.token)
                 .status,
             200);
    // The ban has to reach a token issued before it, not just later sign-ins.
    QCOMPARE(_server->request("GET", QStringLiteral("/me"), {}, eve.token).status, 401);
    const TestReply login = _server->request("POST", QStringLiteral("/auth/login"),
                                             QJsonObject{{"login", "eve"}, {"password", eve.password}});
    QCOMPARE(login.status, 403);
    // The whole body is compared, so the reason given for the ban must not appear in the answer.
    QCOMPARE(login.object(), QJsonObject({{"error", "account is banned"}}));
}

void TestServerSmoke::messagingOverWebSocket()
{
    const TestUser ann = _server->createUser(QStringLiteral("ann"));
    const TestUser bob = _server->createUser(QStringLiteral("bob"));
    QVERIFY(_server->makeFriends(ann, bob));
    // The server is shared with the other tests, so the number of stored messages is compared with
    // this starting value.
    const int storedBefore = _server->stats().value("messages").toInt();

    WsClient stranger;
    // The spy has to be in place before the socket opens, or a quick refusal could be missed. The
    // socket is opened directly because WsClient::open() waits for a connection, while this case
    // waits for its end.
    QSignalSpy refused(&stranger.socket(), &QWebSocket::disconnected);
    stranger.socket().open(_server->wsUrl(QStringLiteral("bogus")));
    QVERIFY(refused.wait(5000));
    QVERIFY(stranger.frames.isEmpty());

    WsClient a, b;
    QVERIFY(a.open(_server->wsUrl(ann.token)));
    QCOMPARE(a.take("online_users").value("user_ids").toArray(), QJsonArray());
    // Bob connects after Ann on purpose: his first list then names her, and she is told that he
    // came online.
    QVERIFY(b.open(_server->wsUrl(bob.token)));
    QCOMPARE(b.take("online_users").value("user_ids").toArray(), QJsonArray({ann.id}));
    const QJsonObject presence = a.take("user_presence");
    QCOMPARE(presence.value("user_id").toString(), bob.id);
    QCOMPARE(presence.value("is_online").toBool(), true);

    // The connection has to survive this frame, since the next one goes over the same socket and
    // must be acknowledged. It shows up below as the one invalid frame.
    a.sendRaw(QStringLiteral("not json at all"));
    a.send({{"type", "send"}, {"receiver_id", bob.id}, {"content", "envelope"}});
    // The id in the ack ties it to the message Bob receives.
    const QString id = a.take("ack").value("message_id").toString();
    QVERIFY(!id.isEmpty());
    const QJsonObject m = b.take("new_message");
    QCOMPARE(m.value("id").toString(), id);
    QCOMPARE(m.value("sender_id").toString(), ann.id);
    QCOMPARE(m.value("receiver_id").toString(), bob.id);
    QCOMPARE(m.value("content").toString(), QStringLiteral("envelope"));
    // UTC with exactly three digits of milliseconds, as in 2024-01-02T03:04:05.678Z.
    QVERIFY(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"))
                .match(m.value("created_at").toString())
                .hasMatch());

    // One real id and one that names no message: the sender must be told of the real one alone.
    b.send({{"type", "read"}, {"peer_id", ann.id}, {"message_ids", QJsonArray{id, "unknown"}}});
    QCOMPARE(a.take("messages_read").value("message_ids").toArray(), QJsonArray({id}));

    // Without --echo-to-sender the sender sees only its ack; everything arrived once.
    QCOMPARE(a.count("new_message"), 0);
    // Bob's copy was taken off the list above, so one still in it would be a second delivery.
    QCOMPARE(b.count("new_message"), 0);
    const QJsonObject stats = _server->stats();
    QCOMPARE(stats.value("messages").toInt(), storedBefore + 1);
    // Unlike the message total, these two are compared as absolute numbers. A test run earlier on
    // the same server that sends such frames would break them.
    QCOMPARE(stats.value("frames_in").toObject().value("send").toInt(), 1);
    QCOMPARE(stats.value("frames_in").toObject().value("invalid").toInt(), 1);
}

void TestServerSmoke::oneTimePreKeyHandedOutOnce()
{
    const TestUser keys = _server->createUser(QStringLiteral("keyholder"));
    const TestUser peer = _server->createUser(QStringLiteral("keypeer"));
    // Two one-time keys are uploaded, so the three fetches below use both up and then go one past
    // the end.
    const QJsonObject bundle{{"identity_key", "id-key"}, {"registration_id", 7}, {"signed_prekey_id", 1},
                             {"signed_prekey_public", "spk"}, {"signed_prekey_signature", "sig"},
                             {"replace_one_time_prekeys", true},
                             {"one_time_prekeys", QJsonArray{QJsonObject{{"key_id", 0}, {"public_key", "k0"}},
                                                             QJsonObject{{"key_id", 1}, {"public_key", "k1"}}}}};
    QCOMPARE(_server->request("POST", QStringLiteral("/keys/bundle"), bundle, keys.token).status, 200);
    QCOMPARE(_server->request("GET", QStringLiteral("/keys/count"), {}, keys.token).object().value("count").toInt(), 2);

    QStringList handedOut;
    for (int i = 0; i < 3; ++i) {
        const TestReply r = _server->request("GET", "/keys/bundle/" + keys.id, {}, peer.token);
        QCOMPARE(r.status, 200);
        QCOMPARE(r.object().value("identity_key").toString(), QStringLiteral("id-key"));
        QCOMPARE(r.object().value("signed_prekey_signature").toString(), QStringLiteral("sig"));
        // With no key left the field must be an explicit null. A missing field would turn into an
        // empty string, not "none", and fail the comparison.
        const QJsonValue otpk = r.object().value("one_time_prekey_public");
        handedOut << (otpk.isNull() ? QStringLiteral("none") : otpk.toString());
    }
    // Fixes the order as well: k0 before k1, then none. The third fetch still has to succeed with
    // the identity key and signature in place.
    QCOMPARE(handedOut, QStringList({"k0", "k1", "none"}));
    QCOMPARE(_server->request("GET", QStringLiteral("/keys/count"), {}, keys.token).object().value("count").toInt(), 0);
}

// The account, the token and the port all have to outlive a restart, over HTTP and over the
// WebSocket.
void TestServerSmoke::restartKeepsSession()
{
    const TestUser fay = _server->createUser(QStringLiteral("fay"), {}, QStringLiteral("password1"),
                                             QStringLiteral("Fay"), QStringLiteral("fay_1"));
    QVERIFY(fay.isValid());
    const quint16 port = _server->port();
    QVERIFY2(_server->restart(), qPrintable(_server->errorString()));
    QCOMPARE(_server->port(), port);
    const TestReply me = _server->request("GET", QStringLiteral("/me"), {}, fay.token);
    QCOMPARE(me.status, 200);
    QCOMPARE(me.object().value("username").toString(), QStringLiteral("fay_1"));
    WsClient ws;
    QVERIFY(ws.open(_server->wsUrl(fay.token)));
    // take() returns an empty object when its wait runs out, so a non-empty one proves the frame
    // came.
    QVERIFY(!ws.take("online_users").isEmpty());
}

// On a busy machine the server can end before the client has read the answer to its shutdown:
// the restart then finds it ended while it asks it to stop, and must still bring it back.
void TestServerSmoke::restartAfterTheServerEndedUnseen()
{
    const TestUser gus = _server->createUser(QStringLiteral("gus"), {}, QStringLiteral("password1"));
    QVERIFY(gus.isValid());
    const quint16 port = _server->port();
    // Read before the shutdown, while the process it names is still running.
    const qint64 pid = _server->processId();
    QCOMPARE(_server->request("POST", QStringLiteral("/__test/shutdown")).status, 200);
    // Must follow the shutdown directly: event handling in between could let the exit be noticed,
    // and restart() would no longer meet the case this test is about.
    QVERIFY(endedUncollected(pid));
    QVERIFY2(_server->restart(), qPrintable(_server->errorString()));
    QCOMPARE(_server->port(), port);
    QCOMPARE(_server->request("GET", QStringLiteral("/me"), {}, gus.token).status, 200);
}

// Gives the tests a QCoreApplication, whose event loop the sockets need, without a display. The
// moc include below is needed because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestServerSmoke)
#include "tst_testserver.moc"
