// Two real clients, each in its own process with its own data folder, talking through the test
// server's WebSocket: first contact, long conversations with ratchet turns, out-of-order delivery,
// restarts of either side, the self-chat, both users writing first at the same moment, and either
// side killed with SIGKILL in the middle of its work.

#include "test_server.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Drives one client process through its standard input and output, one JSON object per line in
// each direction. Replies carry no link to their command and are matched by order alone, so a
// write() must be followed by its own readLine() before the next ask(). The data folder belongs to
// the Client and not to the process, so a start after stop(), kill() or died() continues from what
// the preceding run left on disk.
class Client {
public:
    Client(TestServer* server, TestUser user) : _server(server), _user(std::move(user)) {}
    ~Client() { stop(); }

    const TestUser& user() const { return _user; }
    QString id() const { return _user.id; }

    // `killAfter`: the client kills itself after that step of its crypto store ("session:2").
    bool start(const QString& killAfter = {})
    {
        // A new QProcess for each run also drops output of the old run that nobody read, so it
        // cannot be taken for an answer of the new one.
        _process = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The kill point is set for this run alone: a later start() without the argument builds
        // its environment afresh from the test's own.
        if (!killAfter.isEmpty())
            env.insert("QEL_KILL_AFTER", killAfter);
        env.insert("QEL_DATA_DIR", _dir.path());
        env.insert("QEL_SERVER_ADDRESS", _server->address());
        env.insert("QEL_SECRET_BACKEND", "file");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        _process->setProcessEnvironment(env);
        // Only standard output carries replies. Standard error goes straight to the test's own, so
        // log lines never mix with the JSON that readLine() parses.
        _process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process->start(QStringLiteral(E2E_CLIENT_PATH), {_user.login, _user.password});
        if (!_process->waitForStarted(10000))
            return false;
        // The first line announces the client and has to be consumed here, or the first ask()
        // would get it as its answer. After a timeout the object has no "ready", which reads as
        // false.
        const QJsonObject ready = readLine(20000);
        if (!ready.value("ready").toBool())
            qWarning() << "client did not start:" << ready;
        return ready.value("ready").toBool();
    }

    void stop()
    {
        // Covers a Client that was never started and one already ended by kill() or died(), so the
        // destructor can call this in each of these cases.
        if (!_process || _process->state() == QProcess::NotRunning)
            return;
        write({{"cmd", "quit"}});
        readLine(5000);
        // A client that ignores "quit" is killed after the wait. The last wait collects the killed
        // process and returns at once if it has already ended.
        if (!_process->waitForFinished(5000))
            _process->kill();
        _process->waitForFinished(3000);
    }

    bool restart(const QString& killAfter = {})
    {
        stop();
        return start(killAfter);
    }

    // SIGKILL now, the way a crash or a power cut ends the process.
    void kill()
    {
        _process->kill();
        _process->waitForFinished(5000);
    }

    // The client ended without a word (it killed itself).
    bool died()
    {
        // QProcess reports CrashExit for a process ended by a signal. A client that exits by
        // itself, even with an error code, gives false, and so does one still running after 20
        // seconds.
        return _process->waitForFinished(20000) && _process->exitStatus() == QProcess::CrashExit;
    }

    // Every message of the chat with `peer` as the server keeps it, opened: texts or "<error>".
    QStringList history(const Client& peer)
    {
        const QJsonObject a = ask({{"cmd", "history"}, {"peer", peer.id()}});
        QStringList out;
        for (const QJsonValue& r : a.value("results").toArray()) {
            const QJsonObject m = r.toObject();
            // A message that did not open keeps its place in the list as its error in angle
            // brackets, so a failed comparison shows both the position and the reason.
            out << (m.contains("text") ? m.value("text").toString() : "<" + m.value("error").toString() + ">");
        }
        return out;
    }

    // Compact JSON contains no line break, so the added one marks the end of the command. Nothing
    // is read here, which lets a test give work to both clients before it collects a reply.
    void write(const QJsonObject& command) { _process->write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n'); }

    QJsonObject readLine(int timeoutMs = 30000)
    {
        // One wait can deliver part of a line, hence the loop. The timeout applies to each wait,
        // not to the whole line. When it runs out or the process ends, the returned object has no
        // "ok", "ready" or "sent", so callers see a failure.
        while (!_process->canReadLine()) {
            if (!_process->waitForReadyRead(timeoutMs))
                return QJsonObject{{"client", "no answer"}};
        }
        return QJsonDocument::fromJson(_process->readLine()).object();
    }

    QJsonObject ask(const QJsonObject& command)
    {
        write(command);
        return readLine();
    }

    // The type of the envelope that went out.
    QString send(const Client& to, const QString& text)
    {
        const QJsonObject a = ask({{"cmd", "send"}, {"to", to.id()}, {"text", text}});
        if (!a.value("ok").toBool())
            qWarning() << "send failed:" << a;
        // After a failed send this is an empty string, so a caller that compares the type fails
        // there. Callers that ignore the result leave only the warning.
        return a.value("sent").toObject().value("type").toString();
    }

    // The texts (or "<error>") in the order they were decrypted.
    QStringList receive(const Client& from, int count, const QList<int>& order = {})
    {
        // The order holds positions counted from 0 within the `count` messages: {1, 0} for "late",
        // "later" gives "later", "late". Without an order an empty array goes out, and the tests
        // then expect the order of sending.
        QJsonArray o;
        for (int i : order)
            o.append(i);
        const QJsonObject a = ask({{"cmd", "receive"}, {"from", from.id()}, {"count", count}, {"order", o}});
        QStringList out;
        if (!a.value("ok").toBool()) {
            qWarning() << "receive failed:" << a;
            // One marker entry instead of an empty list, so a failed command cannot pass for a
            // chat without messages.
            return {QStringLiteral("<receive failed>")};
        }
        for (const QJsonValue& r : a.value("results").toArray()) {
            const QJsonObject m = r.toObject();
            out << (m.contains("text") ? m.value("text").toString() : "<" + m.value("error").toString() + ">");
        }
        return out;
    }

private:
    // Not owned. The test class keeps the server, which outlives the clients made inside the test
    // functions.
    TestServer* _server;
    TestUser _user;
    // Removed with the Client. It is declared before the process so that the process object is
    // destroyed first.
    QTemporaryDir _dir;
    std::unique_ptr<QProcess> _process;
};

// Builds the texts that burst() sends, in reading order: "a" with {0, 2, 1} gives "a 0", "a 2", "a
// 1".
QStringList numbered(const QString& prefix, const QList<int>& order)
{
    QStringList out;
    for (int i : order)
        out << QStringLiteral("%1 %2").arg(prefix).arg(i);
    return out;
}

}  // namespace

// All test functions share one server, but each makes its own users, so no conversation carries
// over from one function or data row to the next.
class TestE2eClients : public QObject {
    Q_OBJECT

    std::unique_ptr<TestServer> _server;
    int _users = 0;

    // Returns null when the client does not start, so a test has to check the pointer before it
    // uses the client.
    std::unique_ptr<Client> newClient(const char* name)
    {
        // For "alice" as first user in process 4321 the login is "alice1x4321". The counter
        // separates users of this run, the process id separates runs, and the "x" keeps 1 and
        // 14321 apart from 11 and 4321.
        const QString login = QStringLiteral("%1%2x%3").arg(QLatin1String(name)).arg(++_users).arg(QCoreApplication::applicationPid());
        auto c = std::make_unique<Client>(_server.get(), _server->createUser(login));
        if (!c->start())
            return nullptr;
        return c;
    }

    // `from` writes `count` messages, `to` reads them in `order`.
    void burst(Client& from, Client& to, const QString& prefix, int count, const QList<int>& order)
    {
        // Each envelope must be a "msg", so a burst only fits after first contact. A failed
        // QCOMPARE returns from this helper alone: the calling test is marked as failed but runs
        // on.
        for (int i = 0; i < count; ++i)
            QCOMPARE(from.send(to, QStringLiteral("%1 %2").arg(prefix).arg(i)), QStringLiteral("msg"));
        QCOMPARE(to.receive(from, count, order), numbered(prefix, order));
    }

private Q_SLOTS:
    void initTestCase()
    {
        _server = std::make_unique<TestServer>();
        QVERIFY2(_server->isRunning(), qPrintable(_server->errorString()));
    }

    void firstContact_data()
    {
        QTest::addColumn<bool>("oneTimePreKeyLeft");
        QTest::newRow("with a one-time pre-key") << true;
        QTest::newRow("none left on the server") << false;
    }

    void firstContact()
    {
        QFETCH(bool, oneTimePreKeyLeft);
        auto alice = newClient("alice");
        auto bob = newClient("bob");
        QVERIFY(alice && bob);
        if (!oneTimePreKeyLeft) {
            // Each fetch of the bundle uses up one of Bob's one-time pre-keys. The count check
            // afterwards proves that the 30 fetches emptied the stock, so first contact really
            // happens without one.
            for (int i = 0; i < 30; ++i)
                _server->request("GET", "/keys/bundle/" + bob->id(), QJsonValue::Undefined, alice->user().token);
            QCOMPARE(_server->request("GET", "/keys/count", QJsonValue::Undefined, bob->user().token).object().value("count").toInt(), 0);
        }
        QCOMPARE(alice->send(*bob, "привет"), QStringLiteral("prekey"));
        // Already a "msg", although Bob has neither read nor answered the first envelope.
        QCOMPARE(alice->send(*bob, "как дела?"), QStringLiteral("msg"));
        QCOMPARE(bob->receive(*alice, 2), QStringList({"привет", "как дела?"}));
        QCOMPARE(bob->send(*alice, "хорошо"), QStringLiteral("msg"));
        QCOMPARE(alice->receive(*bob, 1), QStringList({"хорошо"}));
    }

    void longConversationWithRestarts()
    {
        auto alice = newClient("alice");
        auto bob = newClient("bob");
        QVERIFY(alice && bob);
        QCOMPARE(alice->send(*bob, "a 0"), QStringLiteral("prekey"));
        QCOMPARE(alice->send(*bob, "a 1"), QStringLiteral("msg"));
        QCOMPARE(alice->send(*bob, "a 2"), QStringLiteral("msg"));
        // Message 0 is the "prekey" envelope and is read first; the two after it are swapped.
        QCOMPARE(bob->receive(*alice, 3, {0, 2, 1}), numbered("a", {0, 2, 1}));

        // The newest message of Bob's turn is read first, so the two skipped ones must still open
        // afterwards.
        burst(*bob, *alice, "b", 3, {2, 0, 1});
        burst(*alice, *bob, "c", 4, {3, 1, 0, 2});

        // Bob is away while Alice writes; he reads it from the history after his restart.
        for (int i = 0; i < 3; ++i)
            alice->send(*bob, QStringLiteral("away %1").arg(i));
        QVERIFY(bob->restart());
        QCOMPARE(bob->receive(*alice, 3, {1, 2, 0}), numbered("away", {1, 2, 0}));

        burst(*bob, *alice, "d", 2, {0, 1});
        QVERIFY(alice->restart());
        burst(*bob, *alice, "e", 3, {2, 1, 0});
        burst(*alice, *bob, "f", 1, {0});

        // Many turns in a row, one message each way.
        for (int round = 0; round < 12; ++round) {
            // The round is part of the prefix, so the text in round 3 is "ping 3 0". Twelve rounds
            // make 24 changes of direction.
            burst(*alice, *bob, QStringLiteral("ping %1").arg(round), 1, {0});
            burst(*bob, *alice, QStringLiteral("pong %1").arg(round), 1, {0});
        }
        // An older message of Bob's overtaken by the turn it started.
        bob->send(*alice, "late");
        bob->send(*alice, "later");
        QCOMPARE(alice->receive(*bob, 2, {1, 0}), QStringList({"later", "late"}));
        burst(*alice, *bob, "g", 2, {0, 1});
    }

    // The receiver dies right after one of the writes of decrypting: after a restart every
    // message reads, and the conversation goes on both ways.
    void receiverKilledWhileDecrypting_data()
    {
        QTest::addColumn<QString>("killAfter");
        QTest::newRow("first message, session stored") << "session:1";
        QTest::newRow("first message, text kept") << "plaintext:1";
        QTest::newRow("second message, session stored") << "session:2";
        QTest::newRow("second message, text kept") << "plaintext:2";
    }

    void receiverKilledWhileDecrypting()
    {
        QFETCH(QString, killAfter);
        auto alice = newClient("alice");
        auto bob = newClient("bob");
        QVERIFY(alice && bob);
        // Bob reads none of these in his first run, so their first decryption falls into the run
        // that gets the kill point.
        const QStringList texts{"один", "два", "три"};
        for (const QString& t : texts)
            alice->send(*bob, t);
        QVERIFY(bob->restart(killAfter));
        // Uses write() and not ask(), because a client that dies halfway sends no answer; died()
        // does the waiting.
        bob->write({{"cmd", "receive"}, {"from", alice->id()}, {"count", 3}});
        QVERIFY(bob->died());
        // Started without a kill point, so this run survives. The history must then show all three
        // texts, including one whose session was stored before the process ended.
        QVERIFY(bob->start());
        QCOMPARE(bob->history(*alice), texts);
        QCOMPARE(alice->send(*bob, "четыре"), QStringLiteral("msg"));
        QCOMPARE(bob->receive(*alice, 1), QStringList({"четыре"}));
        QCOMPARE(bob->send(*alice, "ответ"), QStringLiteral("msg"));
        QCOMPARE(alice->receive(*bob, 1), QStringList({"ответ"}));
    }

    // The sender dies after its message left and before it handled the ack: after a restart its
    // own history still shows the text.
    void senderKilledBeforeTheAck()
    {
        auto alice = newClient("alice");
        auto bob = newClient("bob");
        QVERIFY(alice && bob);
        QCOMPARE(alice->send(*bob, "до"), QStringLiteral("prekey"));
        // With "wait_ack" false the client answers without waiting for the ack, which leaves a
        // moment to kill it in between.
        const QJsonObject sent = alice->ask({{"cmd", "send"}, {"to", bob->id()}, {"text", "в пути"}, {"wait_ack", false}});
        QVERIFY2(sent.value("ok").toBool(), qPrintable(QJsonDocument(sent).toJson()));
        const auto stored = [&] {
            return _server->request("GET", "/messages/history?with=" + alice->id(), QJsonValue::Undefined, bob->user().token)
                       .array()
                       .size();
        };
        // Waits until the server keeps both messages. Killing Alice earlier could stop the second
        // one before it got there, which would be a different case.
        QTRY_COMPARE(stored(), 2);
        alice->kill();
        QVERIFY(alice->start());
        QCOMPARE(alice->history(*bob), QStringList({"до", "в пути"}));
        QCOMPARE(bob->receive(*alice, 2), QStringList({"до", "в пути"}));
    }

    void selfChat()
    {
        auto alice = newClient("alice");
        QVERIFY(alice);
        // The type is "self" from the first note on; a chat with oneself has no "prekey" step.
        QCOMPARE(alice->send(*alice, "заметка 1"), QStringLiteral("self"));
        QCOMPARE(alice->receive(*alice, 1), QStringList({"заметка 1"}));
        QVERIFY(alice->restart());
        QCOMPARE(alice->send(*alice, "заметка 2"), QStringLiteral("self"));
        // Only the new note is expected, although the earlier one is in the same chat.
        QCOMPARE(alice->receive(*alice, 1), QStringList({"заметка 2"}));
    }

    void bothWriteFirstAtTheSameMoment_data()
    {
        QTest::addColumn<int>("burstSize");
        QTest::addColumn<bool>("restartBetween");
        QTest::newRow("one each") << 1 << false;
        QTest::newRow("three each, restarts") << 3 << true;
    }

    void bothWriteFirstAtTheSameMoment()
    {
        QFETCH(int, burstSize);
        QFETCH(bool, restartBetween);
        auto alice = newClient("alice");
        auto bob = newClient("bob");
        QVERIFY(alice && bob);
        // Both encrypt before either decrypts anything: decryption happens only on "receive".
        for (int i = 0; i < burstSize; ++i) {
            alice->write({{"cmd", "send"}, {"to", bob->id()}, {"text", QStringLiteral("a %1").arg(i)}});
            bob->write({{"cmd", "send"}, {"to", alice->id()}, {"text", QStringLiteral("b %1").arg(i)}});
        }
        for (int i = 0; i < burstSize; ++i) {
            // Neither side has a session at first, so both open with a "prekey" envelope and
            // continue with "msg".
            const QString expected = i == 0 ? "prekey" : "msg";
            // Collects exactly one reply per write, in the order of the writes. One left over
            // would be taken for the answer to the receive below.
            QCOMPARE(alice->readLine().value("sent").toObject().value("type").toString(), expected);
            QCOMPARE(bob->readLine().value("sent").toObject().value("type").toString(), expected);
        }
        QList<int> order;
        for (int i = 0; i < burstSize; ++i)
            order << i;
        QCOMPARE(alice->receive(*bob, burstSize), numbered("b", order));
        QCOMPARE(bob->receive(*alice, burstSize), numbered("a", order));
        if (restartBetween) {
            QVERIFY(alice->restart());
            QVERIFY(bob->restart());
        }

        // Every further message decrypts, crossing ones included.
        for (int round = 0; round < 6; ++round) {
            const QString x = QStringLiteral("x %1").arg(round);
            const QString y = QStringLiteral("y %1").arg(round);
            alice->write({{"cmd", "send"}, {"to", bob->id()}, {"text", x}});
            bob->write({{"cmd", "send"}, {"to", alice->id()}, {"text", y}});
            // Only success is checked here and not the envelope type, so the test does not fix
            // which type the crossing messages use.
            QVERIFY(alice->readLine().value("ok").toBool());
            QVERIFY(bob->readLine().value("ok").toBool());
            QCOMPARE(bob->receive(*alice, 1), QStringList({x}));
            QCOMPARE(alice->receive(*bob, 1), QStringList({y}));
            // Bob alone restarts after the third round, so his reloaded state has to fit Alice's
            // running one.
            if (restartBetween && round == 2)
                QVERIFY(bob->restart());
        }
        // The bursts insist on "msg" both ways: by now neither side may still be sending "prekey"
        // envelopes.
        burst(*alice, *bob, "after", 2, {1, 0});
        burst(*bob, *alice, "back", 2, {0, 1});
        burst(*alice, *bob, "again", 1, {0});
    }
};

// The tests need an event loop but no GUI. The moc file is included because the Q_OBJECT class is
// declared in this source file.
QTEST_GUILESS_MAIN(TestE2eClients)
#include "tst_e2e_clients.moc"
