// The real-time channel of a session (the socket client, the outbox that pairs acks with sends,
// presence) against the real qel-testserver (the second client is a plain QWebSocket driven by
// the test) and against RawWsServer for frames and failures the real server never produces.

#include "app_fixture.h"
#include "await_task.h"
#include "raw_ws_server.h"
#include "base/log_service.h"
#include "base/spawn.h"
#include "data/message_outbox.h"
#include "data/presence.h"
#include "desktop/notification_service.h"
#include "storage/local_store_service.h"
#include "net/ws_client.h"
#include "test_server.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>

using namespace qel;
using namespace std::chrono_literals;

namespace {

// Compact form keeps a frame on one line. QJsonObject holds its keys sorted, so a frame written
// here as type, receiver_id, content goes out as content, receiver_id, type; nothing sent through
// Peer may depend on the order in which the keys were listed.
QByteArray compact(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// The other user: a bare socket against the real server.
class Peer {
public:
    // Destroying the Peer destroys this socket and so ends the connection. That is how a test
    // takes the second user offline.
    QWebSocket socket;
    // Grows from construction on and is not emptied between steps, so the counts tests take from
    // it are totals for this Peer. A test that wants to count from zero has to make a new Peer.
    QList<QJsonObject> frames;

    // The handler is connected before open() can be called, so the greeting cannot slip past it. A
    // text that is not a JSON object is stored as an empty object, which has no type and so
    // matches no named type in ofType().
    Peer()
    {
        QObject::connect(&socket, &QWebSocket::textMessageReceived, &socket,
                         [this](const QString& t) { frames.append(QJsonDocument::fromJson(t.toUtf8()).object()); });
    }
    // Waiting for the greeting is stronger than waiting for the connected state: the server has
    // then already dealt with this socket. It works once per Peer, since a greeting left over from
    // an earlier open() would satisfy the check at once.
    bool open(const QUrl& url)
    {
        socket.open(url);
        // The server greets every socket with the online friends.
        return QTest::qWaitFor([&] { return !ofType(QStringLiteral("online_users")).isEmpty(); }, 5000);
    }
    // Fire and forget: the result of the write is dropped, so a test has to learn from a later
    // frame or signal that the server took it. Call it after open() has succeeded.
    void send(const QJsonObject& frame) { socket.sendTextMessage(QString::fromUtf8(compact(frame))); }
    QList<QJsonObject> ofType(const QString& type) const
    {
        // A fresh list in arrival order. A frame whose type is missing or not text reads as an
        // empty string here and is left out when a real type is asked for.
        QList<QJsonObject> out;
        for (const QJsonObject& f : frames)
            if (f.value(QStringLiteral("type")).toString() == type)
                out.append(f);
        return out;
    }
};

// Every signal of the channel, by name, in the order they came.
class Recorder {
public:
    // The one list shared by all the handlers, so it alone shows the order between signals of
    // different kinds. Comparing it as a whole also proves that no other recorded signal fired.
    QStringList names;
    // New, edited and deleted messages all land here; the matching entry in `names` tells which
    // kind each was.
    QList<ChatMessage> messages;
    // Message id given by the server, ticket returned by the send, owner passed to the send.
    QList<std::tuple<QString, quint64, QString>> acks;
    QList<MessagesReadEvent> reads;
    QList<CallSignalEvent> calls;
    QList<MessageReactionEvent> reactions;
    // Ticket and owner of each send that ended without an ack. There is no message id, because the
    // server's ack is what would have brought it.
    QList<QPair<quint64, QString>> unacked;
    // Context object of every connection made below. Being the last member it is destroyed first,
    // which cuts the connections before the lists they write to go away. Tests hang their own
    // listeners on it too, so those end with the Recorder and do not see the closing done in
    // cleanup().
    QObject context;

    // Sees just what is emitted after construction, so where it is created in a test decides what
    // it counts. It keeps no pointer to the session: the connections vanish when either end is
    // destroyed.
    explicit Recorder(Session& session)
    {
        WsClient& ws = session.ws();
        MessageOutbox& outbox = session.outbox();
        // Builds one handler per signal, since the three message signals carry the same argument
        // type. Capturing the bare `name` pointer is fine for string literals, which live as long
        // as the program; a temporary string would dangle.
        const auto message = [this](const char* name) {
            return [this, name](const ChatMessage& m) {
                names.append(QString::fromLatin1(name));
                messages.append(m);
            };
        };
        QObject::connect(&ws, &WsClient::newMessages, &context, message("newMessages"));
        QObject::connect(&ws, &WsClient::editedMessages, &context, message("editedMessages"));
        QObject::connect(&ws, &WsClient::deletedMessages, &context, message("deletedMessages"));
        QObject::connect(&outbox, &MessageOutbox::acked, &context, [this](const QString& id, quint64 ticket, const QString& owner) {
            names.append(QStringLiteral("acks"));
            acks.append({id, ticket, owner});
        });
        QObject::connect(&ws, &WsClient::messagesRead, &context, [this](const MessagesReadEvent& e) {
            names.append(QStringLiteral("messagesRead"));
            reads.append(e);
        });
        QObject::connect(&ws, &WsClient::callSignals, &context, [this](const CallSignalEvent& e) {
            names.append(QStringLiteral("callSignals"));
            calls.append(e);
        });
        // Just the name is kept, so tests can tell that a channel message was accepted but not
        // what was in it.
        QObject::connect(&ws, &WsClient::channelMessages, &context,
                         [this](const ChannelMessage&) { names.append(QStringLiteral("channelMessages")); });
        QObject::connect(&ws, &WsClient::messageReactions, &context, [this](const MessageReactionEvent& e) {
            names.append(QStringLiteral("messageReactions"));
            reactions.append(e);
        });
        // Recorded under a name that differs from the signal's own. The expected values in
        // malformedAndEdgeFrames_data() use this same text, so the two must change together.
        QObject::connect(&session.presence(), &Presence::changed, &context,
                         [this](const QSet<QString>&) { names.append(QStringLiteral("onlineUserIdsChanged")); });
        QObject::connect(&outbox, &MessageOutbox::unacknowledged, &context, [this](quint64 ticket, const QString& owner) {
            names.append(QStringLiteral("unacknowledged"));
            unacked.append({ticket, owner});
        });
    }
    void clear()
    {
        names.clear();
        messages.clear();
        acks.clear();
        reads.clear();
        calls.clear();
        reactions.clear();
        unacked.clear();
    }
    QList<QString> ackIds() const
    {
        // Ids without ticket or owner, for acks that belong to no send, such as the sentinel in
        // malformedAndEdgeFrames().
        QList<QString> out;
        for (const auto& a : acks)
            out.append(std::get<0>(a));
        return out;
    }
};

QSet<QString> setOf(const QStringList& list)
{
    // Drops order and duplicates, so the expected online users of a table row can be listed in any
    // order.
    return QSet<QString>(list.begin(), list.end());
}

// `from` is the size of the log taken before the step under test, which skips all that was logged
// earlier. Callers take that mark from log(), while the entries here come from the installed
// service, so both have to be the same log.
QStringList receivedEventLines(qsizetype from)
{
    QStringList out;
    const QList<LogEntry> logs = LogService::installed()->logs();
    // The prefix ends in a space, so an event with an empty type, logged as "Received event: " and
    // nothing more, still counts. Connection lines under the same tag are left out.
    for (qsizetype i = from; i < logs.size(); ++i)
        if (logs[i].tag == QLatin1String("WebSocket") && logs[i].message.startsWith(QLatin1String("Received event: ")))
            out.append(logs[i].message);
    return out;
}

}  // namespace

// One real server lives for the whole run, while the directory and the root are made anew for each
// test and data row, and a session appears with signIn() or useRawServer(). The server therefore
// carries users, messages and counters from one test to the next: tests compare its counters as
// differences and create their own users.
class WsServiceTest : public QObject {
    Q_OBJECT

    std::unique_ptr<TestServer> server;
    // Replaced in init(), when cleanup() has already closed the root that worked in the old
    // directory. useRawServer() builds its second root on the same directory.
    std::unique_ptr<QTemporaryDir> dir;
    // Null unless the test called useRawServer().
    std::unique_ptr<RawWsServer> raw;
    // Bound to one server address when it is made, which is why pointing the client at another
    // endpoint takes a new root.
    std::unique_ptr<AppRoot> root;
    // Empty until signIn() or useRawServer().
    std::shared_ptr<Session> session;
    // Collects across the whole run and is not cleared, so each cleanup() also looks for the
    // tokens of earlier tests. It includes the tokens of users who only ever appear as a Peer.
    QStringList tokensInPlay;
    QStringList notifiedTitles;  // the incoming-message notifications of the session, in-app (no host)
    // Not reset between tests, because the server keeps its accounts: logins run on as wsuser1,
    // wsuser2 and so on without a clash.
    int userCount = 0;

    void watchNotifications()
    {
        // The connection belongs to this root's NotificationService and dies with it, so this has
        // to be called again after every makeRoot(), as init() and useRawServer() do.
        QObject::connect(&root->notifications(), &NotificationService::notification, &root->notifications(),
                         [this](const InAppNotification& n) { notifiedTitles.append(n.title); });
    }

    // These accessors dereference `session`, so they need a session to be set. Do not keep the
    // returned references across signIn() or useRawServer(), which put another session in its
    // place.
    WsClient& ws() { return session->ws(); }
    MessageOutbox& outbox() { return session->outbox(); }
    Presence& presenceData() { return session->presence(); }
    LogService& log() { return root->log(); }

    TestUser newUser(const QString& displayName = {})
    {
        const QString login = QStringLiteral("wsuser%1").arg(++userCount);
        TestUser u = server->createUser(login, {}, QStringLiteral("password123"), displayName);
        // Noted at once, before the token is used anywhere, so that even a test that fails early
        // has it checked against the log.
        tokensInPlay.append(u.token);
        return u;
    }

    // The session of `u` (the one before it ends first).
    void signIn(const TestUser& u)
    {
        // Also runs for the first sign-in of a test, when there is no session yet. Closing first
        // means the old session is finished before a second one starts on the same root.
        test::closeSession(session);
        session = test::makeSession(*root, u);
    }

    // A session whose token points at the raw endpoint.
    void useRawServer(const QString& token)
    {
        // The order matters: the session goes before the root it was made from, and the endpoint
        // has to be listening before the new root is made, because its port is picked by the
        // system and is known only then.
        test::closeSession(session);
        test::closeRoot(root);
        raw = std::make_unique<RawWsServer>();
        root = test::makeRoot(dir->path(), raw->address());
        watchNotifications();
        // The endpoint keeps no accounts, so user id and token are simply made up. The token comes
        // back in the requestTarget of the upgrade request.
        session = test::makeSession(*root, QStringLiteral("raw-user"), token);
        tokensInPlay.append(token);
    }

    int stat(const QString& group, const QString& key)
    {
        // An empty group reads a top-level counter, as in stat({}, "messages"); otherwise the key
        // is looked up inside the group, as in stat("frames_in", "send"). A key the server does
        // not report reads as 0 rather than failing, so a misspelt name looks like an idle
        // counter.
        const QJsonObject s = server->stats();
        return group.isEmpty() ? s.value(key).toInt() : s.value(group).toObject().value(key).toInt();
    }

private Q_SLOTS:
    void initTestCase()
    {
        qputenv("QEL_SECRET_BACKEND", "file");  // never the keyring of whoever runs the test
        server = std::make_unique<TestServer>();
        // A failure in initTestCase() makes Qt Test skip the test functions, so none of them has
        // to check the server again.
        QVERIFY2(server->isRunning(), qPrintable(server->errorString()));
    }

    void init()
    {
        // An empty directory for each test, so no stored friends or messages carry over. The
        // assignment also deletes the directory of the test before.
        dir = std::make_unique<QTemporaryDir>();
        root = test::makeRoot(dir->path(), server->address());
        watchNotifications();
        // This list outlives the roots that feed it, so the titles of the test before have to be
        // dropped here.
        notifiedTitles.clear();
    }

    void cleanup()
    {
        // A test that failed before it signed in leaves no session, and ws() could not be called
        // then.
        if (session) {
            WsClient& channel = ws();
            test::closeSession(session);
            QVERIFY(!channel.isConnected());
        }
        // No token ever reaches the log, whatever failed.
        for (const LogEntry& e : log().logs())
            for (const QString& token : std::as_const(tokensInPlay))
                QVERIFY2(!e.format().contains(token), qPrintable(e.format()));
        // Comes after the token check, because the log being read belongs to this root. The raw
        // endpoint goes last, when the client side is already closed.
        test::closeRoot(root);
        raw.reset();
    }

    void conversationBetweenTwoClients()
    {
        const TestUser a = newUser(), b = newUser(QStringLiteral("Боб"));
        QVERIFY(server->makeFriends(a, b));
        signIn(a);
        AppUser bob;
        bob.id = b.id;
        bob.displayName = QStringLiteral("Боб");
        // The notification title is looked up among the locally stored friends. Without this
        // record the message from B would come under the default title, as it does in
        // malformedAndEdgeFrames().
        test::await(session->localStore().saveFriends({bob}));

        Recorder rec(*session);
        ws().connect();
        QTRY_VERIFY(ws().isConnected());
        Peer peer;
        QVERIFY(peer.open(server->wsUrl(b.token)));
        // Once A sees B online, the server knows both sockets, and the steps below can expect live
        // delivery in both directions.
        QTRY_COMPARE(presenceData().onlineUserIds(), QSet<QString>{b.id});

        // A -> B: B gets the message, A the ack for its own frame.
        const quint64 ticket = outbox().send(QStringLiteral("ciphertext-1"), b.id, QStringLiteral("chat:b"));
        QTRY_COMPARE(peer.ofType(QStringLiteral("new_message")).size(), 1);
        const QJsonObject delivered = peer.ofType(QStringLiteral("new_message")).first();
        QCOMPARE(delivered.value(QStringLiteral("content")).toString(), QStringLiteral("ciphertext-1"));
        QCOMPARE(delivered.value(QStringLiteral("sender_id")).toString(), a.id);
        // The server picks the id. B's copy and A's ack must name the same one, and the later
        // steps use it to refer to this message.
        const QString m1 = delivered.value(QStringLiteral("id")).toString();
        QTRY_COMPARE(rec.acks.size(), 1);
        // The pairing is what counts: the id comes from the server, while ticket and owner come
        // from the outbox, which kept them from the send.
        QCOMPARE(rec.acks.first(), std::make_tuple(m1, ticket, QStringLiteral("chat:b")));

        // B -> A: a message from a friend is announced with the friend's label.
        peer.send({{"type", "send"}, {"receiver_id", a.id}, {"content", "ciphertext-2"}});
        QTRY_COMPARE(rec.messages.size(), 1);
        const ChatMessage fromB = rec.messages.first();
        QCOMPARE(fromB.senderId, b.id);
        QCOMPARE(fromB.receiverId, a.id);
        QCOMPARE(fromB.content, QStringLiteral("ciphertext-2"));
        // Waited for separately, because the announcement follows the message signal in a later
        // step of the session.
        QTRY_COMPARE(notifiedTitles.size(), 1);
        QCOMPARE(notifiedTitles.first(), QStringLiteral("Боб"));

        // Read receipts both ways.
        peer.send({{"type", "read"}, {"peer_id", a.id}, {"message_ids", QJsonArray{m1}}});
        QTRY_COMPARE(rec.reads.size(), 1);
        QCOMPARE(rec.reads.first().readerId, b.id);
        QCOMPARE(rec.reads.first().messageIds, QStringList{m1});
        // Marks B's message as read; the second argument names the chat partner, to whom the
        // server passes the receipt on.
        ws().markAsRead({fromB.id}, b.id);
        QTRY_COMPARE(peer.ofType(QStringLiteral("messages_read")).size(), 1);
        QCOMPARE(peer.ofType(QStringLiteral("messages_read")).first().value(QStringLiteral("reader_id")).toString(), a.id);

        // Reactions both ways; the same frame adds and removes.
        ws().sendReaction(QStringLiteral("👍"), m1, b.id);
        QTRY_COMPARE(rec.reactions.size(), 1);
        // A gets its own reaction back as an event too: the user is A and the peer is B. The peer
        // is the other side of the chat as the receiver sees it.
        QCOMPARE(rec.reactions[0], (MessageReactionEvent{m1, a.id, b.id, QStringLiteral("👍"), true}));
        QTRY_COMPARE(peer.ofType(QStringLiteral("message_reaction")).size(), 1);
        peer.send({{"type", "react"}, {"message_id", m1}, {"peer_id", a.id}, {"emoji", "❤"}});
        QTRY_COMPARE(rec.reactions.size(), 2);
        // B sent this with A as peer, yet A receives B both as user and as peer, since for A the
        // chat partner is B.
        QCOMPARE(rec.reactions[1], (MessageReactionEvent{m1, b.id, b.id, QStringLiteral("❤"), true}));
        ws().sendReaction(QStringLiteral("👍"), m1, b.id);
        QTRY_COMPARE(rec.reactions.size(), 3);
        // The same emoji by the same user on the same message once more: the third event reports a
        // removal.
        QCOMPARE(rec.reactions[2].added, false);

        // Call signals both ways; the relayed voice frames stay out of the log.
        ws().sendCallSignal(QStringLiteral("offer"), QStringLiteral("call-1"), b.id, QStringLiteral("{\"sdp\":\"x\"}"));
        QTRY_COMPARE(peer.ofType(QStringLiteral("call_signal")).size(), 1);
        const QJsonObject offer = peer.ofType(QStringLiteral("call_signal")).first();
        QCOMPARE(offer.value(QStringLiteral("from_id")).toString(), a.id);
        // `extra` travels as plain text: the JSON inside it must arrive character for character,
        // not parsed into an object.
        QCOMPARE(offer.value(QStringLiteral("extra")).toString(), QStringLiteral("{\"sdp\":\"x\"}"));
        const qsizetype logMark = log().logs().size();
        peer.send({{"type", "call_signal"}, {"peer_id", a.id}, {"call_id", "call-1"}, {"action", "audio"}});
        QTRY_COMPARE(rec.calls.size(), 1);
        QCOMPARE(rec.calls[0], (CallSignalEvent{b.id, QStringLiteral("call-1"), QStringLiteral("audio"), std::nullopt}));
        // The signal has been recorded by now, so the frame was fully handled and an empty result
        // means it was not logged, rather than not logged yet. A frame without `extra` gives
        // std::nullopt above.
        QVERIFY(receivedEventLines(logMark).isEmpty());

        // The saved-messages chat: the user's own message arrives and announces nothing.
        const quint64 selfTicket = outbox().send(QStringLiteral("note"), a.id, QStringLiteral("saved"));
        QTRY_COMPARE(rec.messages.size(), 2);
        QCOMPARE(rec.messages[1].senderId, a.id);
        QTRY_COMPARE(rec.acks.size(), 2);
        QCOMPARE(rec.acks[1], std::make_tuple(rec.messages[1].id, selfTicket, QStringLiteral("saved")));
        test::await(session->steps().drained());  // an announcement would be one of its steps
        QCOMPARE(notifiedTitles.size(), 1);
    }

    void presence()
    {
        const TestUser a = newUser(), b = newUser(), c = newUser();
        QVERIFY(server->makeFriends(a, b));
        QVERIFY(server->makeFriends(a, c));
        signIn(a);
        Peer early;
        // B must be online before A connects, so that A learns of B from the greeting and not from
        // a later presence frame.
        QVERIFY(early.open(server->wsUrl(b.token)));

        // The greeting lists who is online already.
        QSignalSpy changes(&presenceData(), &Presence::changed);
        ws().connect();
        QTRY_COMPARE(presenceData().onlineUserIds(), QSet<QString>{b.id});
        {
            // The inner scope is the test step: leaving it destroys this Peer, its connection
            // ends, and the server has to report C as offline while B stays.
            Peer late;
            QVERIFY(late.open(server->wsUrl(c.token)));
            QTRY_COMPARE(presenceData().onlineUserIds(), (QSet<QString>{b.id, c.id}));
        }
        QTRY_COMPARE(presenceData().onlineUserIds(), QSet<QString>{b.id});

        // Losing the connection empties the set, and every store notifies.
        const qsizetype before = changes.size();
        ws().disconnect();
        // Checked without turning the event loop, so disconnect() itself must have emitted the
        // change, and exactly once. `before` is read after the set has settled at B alone.
        QCOMPARE(changes.size(), before + 1);
        QVERIFY(presenceData().onlineUserIds().isEmpty());
    }

    void framesWhileNotReady()
    {
        const TestUser a = newUser(), b = newUser();
        QVERIFY(server->makeFriends(a, b));
        signIn(a);
        // Starting values, since the server has been counting since the first test of the run.
        const int connections = stat({}, QStringLiteral("ws_connections"));
        const int reacts = stat(QStringLiteral("frames_in"), QStringLiteral("react"));
        const int reads = stat(QStringLiteral("frames_in"), QStringLiteral("read"));
        const int sends = stat(QStringLiteral("frames_in"), QStringLiteral("send"));
        const int calls = stat(QStringLiteral("frames_in"), QStringLiteral("call_signal"));

        // "react" and "read" wait without opening anything; call signals are dropped.
        ws().sendReaction(QStringLiteral("🔥"), QStringLiteral("m-x"), b.id);
        ws().markAsRead({QStringLiteral("m-y")}, b.id);
        ws().markAsRead({}, b.id);
        ws().sendCallSignal(QStringLiteral("offer"), QStringLiteral("call-x"), b.id);
        // Four calls, two frames: the reaction and the read mark for m-y wait, the empty id list
        // makes no frame, and the call signal is dropped.
        QCOMPARE(ws().pendingFrames().size(), 2);
        // A connection would have been started at once: no socket, no attempt due.
        QVERIFY(!ws().isActive());
        QCOMPARE(stat({}, QStringLiteral("ws_connections")), connections);

        // "send" queues and connects; everything leaves once, in order.
        outbox().send(QStringLiteral("queued"), b.id);
        // The two frames already waiting plus the send, which goes behind them. No event loop has
        // run since, so nothing can have left yet.
        QCOMPARE(ws().pendingFrames().size(), 3);
        QTRY_VERIFY(ws().isConnected());
        QVERIFY(ws().pendingFrames().isEmpty());
        // The send is last in the queue, so once the server has counted it, the reaction and the
        // read mark ahead of it were counted too and can be compared without waiting.
        QTRY_COMPARE(stat(QStringLiteral("frames_in"), QStringLiteral("send")), sends + 1);
        QCOMPARE(stat(QStringLiteral("frames_in"), QStringLiteral("react")), reacts + 1);
        QCOMPARE(stat(QStringLiteral("frames_in"), QStringLiteral("read")), reads + 1);

        // A call signal while the socket is still opening goes nowhere.
        ws().disconnect();
        ws().connect();
        // The event loop has not run since connect(), so the socket is certain to be still opening
        // here. Putting a wait before the next call would defeat the step.
        QVERIFY(!ws().isConnected());
        ws().sendCallSignal(QStringLiteral("offer"), QStringLiteral("call-y"), b.id);
        QTRY_VERIFY(ws().isConnected());
        ws().markAsRead({QStringLiteral("m-z")}, b.id);  // a marker behind it
        // +2 is m-y from the queue and m-z just now. A call signal that had wrongly been kept
        // would have gone out before m-z, so the plain comparison below is enough.
        QTRY_COMPARE(stat(QStringLiteral("frames_in"), QStringLiteral("read")), reads + 2);
        QCOMPARE(stat(QStringLiteral("frames_in"), QStringLiteral("call_signal")), calls);

        // Signed out: a send waits, opens nothing, and disconnect discards it.
        test::await(session->close());
        // Made after close(), so the list holds nothing but what becomes of the orphan send.
        Recorder rec(*session);
        const quint64 ticket = outbox().send(QStringLiteral("orphan"), b.id, QStringLiteral("chat:b"));
        QCOMPARE(ws().pendingFrames().size(), 1);
        QVERIFY(!ws().isActive());
        ws().disconnect();
        QVERIFY(ws().pendingFrames().isEmpty());
        // The sender is told through the ticket and owner of its send, so a message that will not
        // leave does not stay pending for it.
        QCOMPARE(rec.unacked, (QList<QPair<quint64, QString>>{{ticket, QStringLiteral("chat:b")}}));
    }

    void reconnectsAndDeliversQueuedFramesOnce_data()
    {
        QTest::addColumn<bool>("restart");
        QTest::newRow("sockets dropped") << false;
        // This row needs the server to come back under the same address with its accounts and
        // messages kept: the client's root has its address fixed, and the tokens and ids from
        // before the restart are used again.
        QTest::newRow("server restarted") << true;
    }

    void reconnectsAndDeliversQueuedFramesOnce()
    {
        QFETCH(bool, restart);
        const TestUser a = newUser(), b = newUser();
        QVERIFY(server->makeFriends(a, b));
        signIn(a);
        const int messagesBefore = stat({}, QStringLiteral("messages"));
        Recorder rec(*session);
        QElapsedTimer clock;
        clock.start();
        // Milliseconds on `clock`; -1 means it has not happened since the last cut.
        qint64 lostAt = -1, backAt = -1;
        QObject::connect(&ws(), &WsClient::isConnectedChanged, &rec.context,
                         [&](bool up) { (up ? backAt : lostAt) = clock.elapsed(); });

        ws().connect();
        QTRY_VERIFY(ws().isConnected());
        // Held by pointer because a cut ends this socket as well, and a new Peer starts with empty
        // counts.
        auto peer = std::make_unique<Peer>();
        QVERIFY(peer->open(server->wsUrl(b.token)));
        outbox().send(QStringLiteral("m1"), b.id, QStringLiteral("chat:b"));
        peer->send({{"type", "send"}, {"receiver_id", a.id}, {"content", "mB"}});
        QTRY_COMPARE(rec.acks.size(), 1);
        QTRY_COMPARE(rec.messages.size(), 1);
        const QString m1 = std::get<0>(rec.acks[0]);
        const QString mB = rec.messages[0].id;

        // Resets the times before cutting, so a value of 0 or more belongs to this cut. It returns
        // with the loss seen by the client and a new Peer online, ready for whatever the client
        // delivers when it comes back.
        const auto cut = [&] {
            lostAt = backAt = -1;
            QVERIFY(restart ? server->restart() : server->dropSockets());
            QTRY_VERIFY_WITH_TIMEOUT(lostAt >= 0, 5000);
            QVERIFY(!ws().isConnected());
            peer = std::make_unique<Peer>();
            QVERIFY(peer->open(server->wsUrl(b.token)));
        };

        // Frames that do not connect by themselves wait for the reconnect, 3 seconds later.
        cut();
        // A failed check inside the lambda returns from the lambda alone, so the test has to stop
        // itself here.
        if (QTest::currentTestFailed())
            return;
        ws().sendReaction(QStringLiteral("👍"), m1, b.id);
        ws().markAsRead({mB}, b.id);
        QCOMPARE(ws().pendingFrames().size(), 2);
        QTRY_VERIFY_WITH_TIMEOUT(backAt >= 0, 8000);
        // Measured from the loss as the client reported it. With the delay of 3 seconds the
        // accepted range runs from 2900 ms up to 5000 ms: a little early for timer slack, more on
        // the late side for connecting on a busy machine.
        QVERIFY2(backAt - lostAt >= WsClient::kReconnectDelayMs - 100, qPrintable(QString::number(backAt - lostAt)));
        QVERIFY(backAt - lostAt < WsClient::kReconnectDelayMs + 2000);
        QTRY_COMPARE(peer->ofType(QStringLiteral("message_reaction")).size(), 1);
        QTRY_COMPARE(peer->ofType(QStringLiteral("messages_read")).size(), 1);
        // A reaction sent behind them: once it is in, a second copy of either would be too.
        ws().sendReaction(QStringLiteral("🔥"), m1, b.id);
        QTRY_COMPARE(peer->ofType(QStringLiteral("message_reaction")).size(), 2);
        // Had the first reaction gone out twice, its copy would be at index 1 and this one behind
        // it.
        QCOMPARE(peer->ofType(QStringLiteral("message_reaction"))[1].value(QStringLiteral("emoji")).toString(), QStringLiteral("🔥"));
        QCOMPARE(peer->ofType(QStringLiteral("messages_read")).size(), 1);

        // Sends while offline: queued in order, sent once, acked to their own tickets.
        cut();
        if (QTest::currentTestFailed())
            return;
        const quint64 t2 = outbox().send(QStringLiteral("m2"), b.id, QStringLiteral("chat:b"));
        const quint64 t3 = outbox().send(QStringLiteral("m3"), b.id, QStringLiteral("chat:b"));
        // The recorder spans both cuts: acks[0] is still that of m1, so the two new ones are at 1
        // and 2.
        QTRY_COMPARE(rec.acks.size(), 3);
        QCOMPARE(std::get<1>(rec.acks[1]), t2);
        QCOMPARE(std::get<1>(rec.acks[2]), t3);
        QTRY_COMPARE(peer->ofType(QStringLiteral("new_message")).size(), 2);
        QCOMPARE(peer->ofType(QStringLiteral("new_message"))[0].value(QStringLiteral("content")).toString(), QStringLiteral("m2"));
        QCOMPARE(peer->ofType(QStringLiteral("new_message"))[1].value(QStringLiteral("content")).toString(), QStringLiteral("m3"));
        // Ties the two sides together: the ack given to the ticket of m2 names the very message B
        // received as m2.
        QCOMPARE(peer->ofType(QStringLiteral("new_message"))[0].value(QStringLiteral("id")).toString(), std::get<0>(rec.acks[1]));

        // A reaction sent behind them: once it is in, a second copy of a send would be too.
        ws().sendReaction(QStringLiteral("🔥"), std::get<0>(rec.acks[2]), b.id);
        QTRY_COMPARE(peer->ofType(QStringLiteral("message_reaction")).size(), 1);
        // Four messages in the whole test: m1 and mB before the first cut, m2 and m3 after the
        // second. A frame sent twice would make it five, even if B had not been shown the copy.
        QCOMPARE(stat({}, QStringLiteral("messages")), messagesBefore + 4);
        QCOMPARE(peer->ofType(QStringLiteral("new_message")).size(), 2);
        QVERIFY(rec.unacked.isEmpty());
    }

    void ackRoutingWithTwoOwners()
    {
        const TestUser a = newUser(), b = newUser();
        QVERIFY(server->makeFriends(a, b));
        signIn(a);
        Peer peer;
        QVERIFY(peer.open(server->wsUrl(b.token)));
        Recorder rec(*session);

        // Queued while the socket opens; one of them is refused by the server (no ack for it).
        const quint64 t1 = outbox().send(QStringLiteral("one"), b.id, QStringLiteral("chat:b"));
        const quint64 t2 = outbox().send(QStringLiteral("self"), a.id, QStringLiteral("saved"));
        const quint64 t3 = outbox().send(QStringLiteral("lost"), QStringLiteral("no-such-user"), QStringLiteral("chat:x"));
        const quint64 t4 = outbox().send(QStringLiteral("two"), b.id, QStringLiteral("chat:b"));
        // No event loop has run since the first send, so all four are still queued, and the order
        // in which they will leave is settled.
        QCOMPARE(ws().pendingFrames().size(), 4);
        QTRY_COMPARE(rec.acks.size(), 3);
        QTRY_COMPARE(peer.ofType(QStringLiteral("new_message")).size(), 2);
        QTRY_COMPARE(rec.messages.size(), 1);

        const auto toB = peer.ofType(QStringLiteral("new_message"));
        QCOMPARE(rec.acks[0], std::make_tuple(toB[0].value(QStringLiteral("id")).toString(), t1, QStringLiteral("chat:b")));
        QCOMPARE(rec.acks[1], std::make_tuple(rec.messages[0].id, t2, QStringLiteral("saved")));
        // The case that goes wrong if the refused send is not struck off: an ack names no ticket,
        // so the third ack would be taken for t3 instead of t4. B received just two messages, so
        // toB[1] is the second one for it.
        QCOMPARE(rec.acks[2], std::make_tuple(toB[1].value(QStringLiteral("id")).toString(), t4, QStringLiteral("chat:b")));
        // Compared as a whole list, so the refused send is reported exactly once and no other send
        // is.
        QCOMPARE(rec.unacked, (QList<QPair<quint64, QString>>{{t3, QStringLiteral("chat:x")}}));

        // A frame still waiting when disconnect() comes never leaves and is reported.
        const int sends = stat(QStringLiteral("frames_in"), QStringLiteral("send"));
        ws().disconnect();
        // This send queues its frame and starts a connection. The disconnect() right behind it
        // comes before the event loop can run, so the frame has no chance to leave.
        const quint64 t5 = outbox().send(QStringLiteral("never"), b.id, QStringLiteral("chat:b"));
        ws().disconnect();
        QCOMPARE(rec.unacked.last(), qMakePair(t5, QStringLiteral("chat:b")));
        // Nothing waits and no socket is there to take it.
        QVERIFY(ws().pendingFrames().isEmpty());
        QVERIFY(!ws().isActive());
        QCOMPARE(stat(QStringLiteral("frames_in"), QStringLiteral("send")), sends);
    }

    void logoutClosesTheSocket()
    {
        const TestUser a = newUser(), b = newUser(), c = newUser();
        QVERIFY(server->makeFriends(a, b));
        Peer peer;
        QVERIFY(peer.open(server->wsUrl(b.token)));
        signIn(a);
        ws().connect();
        QTRY_VERIFY(ws().isConnected());
        // Counts the presence frames B got about A with the given state. Frames add up over the
        // test, so 1 means exactly one change of that kind and also rules out a repeated one.
        const auto presenceOfA = [&](bool online) {
            int n = 0;
            for (const QJsonObject& f : peer.ofType(QStringLiteral("user_presence")))
                n += (f.value(QStringLiteral("user_id")).toString() == a.id
                      && f.value(QStringLiteral("is_online")).toBool() == online) ? 1 : 0;
            return n;
        };
        QTRY_COMPARE(presenceOfA(true), 1);
        Recorder rec(*session);

        // The server sees the socket go with the session, and nothing reopens it.
        test::await(session->close());
        QVERIFY(!ws().isConnected());
        QTRY_COMPARE(presenceOfA(false), 1);
        peer.send({{"type", "send"}, {"receiver_id", a.id}, {"content", "for the old user"}});
        // B's ack shows that the server has processed the message, so a socket of A left open
        // would have been sent it.
        QTRY_COMPARE(peer.ofType(QStringLiteral("ack")).size(), 1);
        ws().connect();
        // After the session has closed, connect() must do nothing at all: no socket and no attempt
        // planned for later.
        QVERIFY(!ws().isActive());

        // The next user has a session of their own: only their events, none for the old one.
        signIn(c);
        Recorder next(*session);
        ws().connect();
        QTRY_VERIFY(ws().isConnected());
        // B was made a friend of A alone; the message to C has to arrive all the same.
        peer.send({{"type", "send"}, {"receiver_id", c.id}, {"content", "for the new user"}});
        QTRY_COMPARE(next.messages.size(), 1);
        QCOMPARE(next.messages[0].receiverId, c.id);
        // Whatever the server had for this socket came before the message just sent to it.
        QCOMPARE(next.messages.size(), 1);
        // This recorder was attached to the old session before it closed, so it would have caught
        // the message sent to A after the logout.
        QVERIFY(rec.messages.isEmpty());
    }

    void exactFramesAndLogLines()
    {
        useRawServer(QStringLiteral("raw-token-1"));
        const qsizetype logMark = log().logs().size();
        outbox().send(QStringLiteral("envelope"), QStringLiteral("u2"), QStringLiteral("chat:u2"));
        ws().sendReaction(QStringLiteral("👍"), QStringLiteral("m1"), QStringLiteral("u2"));
        ws().markAsRead({QStringLiteral("m1"), QStringLiteral("m2")}, QStringLiteral("u2"));
        ws().sendCallSignal(QStringLiteral("offer"), QStringLiteral("c1"), QStringLiteral("u2"));
        QTRY_VERIFY(ws().isConnected());
        // Four calls but three frames: the send opens the connection, the reaction and the read
        // mark queue behind it, and the offer is dropped because the socket is not open yet. The
        // two signals below go out on the open socket and make it five.
        QTRY_COMPARE(raw->connections.at(0)->texts.size(), 3);
        ws().sendCallSignal(QStringLiteral("answer"), QStringLiteral("c1"), QStringLiteral("u2"), QStringLiteral("{\"a\":1}"));
        ws().sendCallSignal(QStringLiteral("end"), QStringLiteral("c1"), QStringLiteral("u2"));
        QTRY_COMPARE(raw->connections.at(0)->texts.size(), 5);
        // Compared as text, not as parsed JSON, so key order, spacing, the unescaped emoji and the
        // explicit null of a missing `extra` are all fixed. A QJsonObject would sort the keys, so
        // building these frames through one would break the comparison.
        QCOMPARE(raw->connections.at(0)->texts,
                 (QStringList{QStringLiteral(R"({"type":"send","receiver_id":"u2","content":"envelope"})"),
                              QStringLiteral(R"({"type":"react","message_id":"m1","peer_id":"u2","emoji":"👍"})"),
                              QStringLiteral(R"({"type":"read","peer_id":"u2","message_ids":["m1","m2"]})"),
                              QStringLiteral(R"({"type":"call_signal","peer_id":"u2","call_id":"c1","action":"answer","extra":"{\"a\":1}"})"),
                              QStringLiteral(R"({"type":"call_signal","peer_id":"u2","call_id":"c1","action":"end","extra":null})")}));
        QCOMPARE(raw->connections.at(0)->requestTarget, QByteArray("/ws?token=raw-token-1"));

        QStringList lines;
        const QList<LogEntry> logs = log().logs();
        for (qsizetype i = logMark; i < logs.size(); ++i)
            if (logs[i].tag == QLatin1String("WebSocket"))
                lines.append(logLevelLabel(logs[i].level) + u' ' + logs[i].message);
        // The complete list of WebSocket lines: the address is logged without its query, which is
        // where the token is, and the frames sent leave no line.
        QCOMPARE(lines, (QStringList{logLevelLabel(LogLevel::net) + QStringLiteral(" Connecting to ws://") + raw->address() + QStringLiteral("/ws"),
                                     logLevelLabel(LogLevel::net) + QStringLiteral(" Connected successfully")}));
    }

    // Thousands of read marks at once (a long unread chat opened) leave in frames a peer takes.
    void longReadMarksGoInParts()
    {
        useRawServer(QStringLiteral("raw-token-read"));
        QStringList ids;
        // Two full frames and a rest of 500 ids, hence the three frames expected below. This holds
        // as long as the limit per frame is at least 500.
        for (int i = 0; i < 2 * WsClient::kReadIdsPerFrame + 500; ++i)
            ids.append(QStringLiteral("message-%1").arg(i));
        ws().connect();
        QTRY_VERIFY(ws().isConnected());
        ws().markAsRead(ids, QStringLiteral("u2"));
        QTRY_COMPARE(raw->connections.at(0)->texts.size(), 3);
        QStringList received;
        for (const QString& text : std::as_const(raw->connections.at(0)->texts)) {
            const QJsonObject frame = QJsonDocument::fromJson(text.toUtf8()).object();
            QCOMPARE(frame.value(QStringLiteral("type")).toString(), QStringLiteral("read"));
            QCOMPARE(frame.value(QStringLiteral("peer_id")).toString(), QStringLiteral("u2"));
            const QJsonArray part = frame.value(QStringLiteral("message_ids")).toArray();
            QVERIFY(part.size() <= WsClient::kReadIdsPerFrame);
            for (const QJsonValue& id : part)
                received.append(id.toString());
        }
        // The parts joined in order of arrival must equal the input, which rules out ids lost,
        // doubled or moved where one frame ends and the next begins.
        QCOMPARE(received, ids);
    }

    void ackOfALostSocketNeverLandsOnTheNextFrame()
    {
        useRawServer(QStringLiteral("raw-token-5"));
        Recorder rec(*session);
        const quint64 first = outbox().send(QStringLiteral("one"), QStringLiteral("u2"), QStringLiteral("chat:u2"));
        QTRY_COMPARE(raw->connections.size(), size_t(1));
        // The endpoint must have the frame before the connection is dropped. A frame still queued
        // at that moment would leave again on the next connection instead of ending without an
        // ack.
        QTRY_COMPARE(raw->connections[0]->texts.size(), 1);

        // The socket dies before the server acknowledges: that frame will never get its ack.
        raw->dropTcp(0);
        QTRY_VERIFY(!ws().isConnected());
        QCOMPARE(rec.unacked, (QList<QPair<quint64, QString>>{{first, QStringLiteral("chat:u2")}}));

        const quint64 second = outbox().send(QStringLiteral("two"), QStringLiteral("u3"), QStringLiteral("chat:u3"));
        QTRY_COMPARE(raw->connections.size(), size_t(2));
        QTRY_COMPARE(raw->connections[1]->texts.size(), 1);
        raw->push(1, R"({"type":"ack","message_id":"srv-2"})");
        QTRY_COMPARE(rec.acks.size(), 1);
        // Had the first send still been waiting in the outbox, this ack would have gone to it, and
        // the message for u3 would show up in the chat of u2.
        QCOMPARE(rec.acks[0], std::make_tuple(QStringLiteral("srv-2"), second, QStringLiteral("chat:u3")));
    }

    void malformedAndEdgeFrames_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<bool>("binary");
        QTest::addColumn<QString>("logged");    // the "Received event" line, empty for none
        QTest::addColumn<QString>("emitted");   // the signal, empty for none
        QTest::addColumn<QStringList>("online");  // the online set afterwards (it starts as u1, u9)

        const QStringList start{QStringLiteral("u1"), QStringLiteral("u9")};
        // Members without the surrounding braces, so that a row can put a type in front and
        // further fields behind.
        const QByteArray message = R"("id":"m1","sender_id":"s1","receiver_id":"r1","content":"c","created_at":"2026-03-01T09:05:07.042Z")";
        const auto row = [&](const char* name, const QByteArray& frame, const char* logged, const char* emitted,
                             const QStringList& online, bool binary = false) {
            QTest::newRow(name) << frame << binary << QString::fromUtf8(logged) << QString::fromLatin1(emitted) << online;
        };

        // The first rows are dropped without a log line or a signal: text that is not a JSON
        // object, a binary frame, or a type that is present but not text.
        row("invalid JSON", R"({"type":"ack","message_id")", "", "", start);
        row("JSON array", R"([{"type":"ack","message_id":"x"}])", "", "", start);
        row("JSON text", R"("ack")", "", "", start);
        row("binary frame", R"({"type":"ack","message_id":"x"})", "", "", start, true);
        // An array nested 5000 deep. It must be dropped like any other bad text, with the
        // connection left standing.
        row("deeply nested", QByteArray(5000, '[') + QByteArray(5000, ']'), "", "", start);
        row("type is a number", R"({"type":5,"message_id":"x"})", "", "", start);
        row("type is null", R"({"type":null,"message_id":"x"})", "", "", start);
        // A missing type is logged as "unknown", unlike the null type above, which is ignored in
        // silence.
        row("no type", R"({"message_id":"x"})", "Received event: unknown", "", start);
        row("empty object", "{}", "Received event: unknown", "", start);
        row("unknown type", R"({"type":"typing","user_id":"u1"})", "Received event: typing", "", start);
        row("empty type", R"({"type":""})", "Received event: ", "", start);
        // From here on the type is known. The log line comes before the fields are checked, so a
        // frame with bad fields is logged and yet emits nothing.
        row("ack without id", R"({"type":"ack"})", "Received event: ack", "", start);
        row("ack id not text", R"({"type":"ack","message_id":7})", "Received event: ack", "", start);
        row("ack", R"({"type":"ack","message_id":"m1","other":1})", "Received event: ack", "acks", start);
        row("new_message", "{\"type\":\"new_message\"," + message + "}", "Received event: new_message", "newMessages", start);
        row("new_message without content",
            R"({"type":"new_message","id":"m1","sender_id":"s1","receiver_id":"r1","created_at":"2026-03-01T09:05:07Z"})",
            "Received event: new_message", "", start);
        row("new_message bad created_at",
            R"({"type":"new_message","id":"m1","sender_id":"s1","receiver_id":"r1","content":"c","created_at":"soon"})",
            "Received event: new_message", "", start);
        // An optional field may be absent or null, but a value of the wrong kind rejects the whole
        // message; the next row shows the null being accepted.
        row("new_message edited_at a number", "{\"type\":\"new_message\"," + message + ",\"edited_at\":5}",
            "Received event: new_message", "", start);
        row("new_message edited_at null", "{\"type\":\"new_message\"," + message + ",\"edited_at\":null}",
            "Received event: new_message", "newMessages", start);
        row("new_message id a number", R"({"type":"new_message","id":1,"sender_id":"s1","receiver_id":"r1","content":"c","created_at":"2026-03-01T09:05:07Z"})",
            "Received event: new_message", "", start);
        row("message_edited", "{\"type\":\"message_edited\"," + message + ",\"edited_at\":\"2026-03-01T10:00:00Z\"}",
            "Received event: message_edited", "editedMessages", start);
        row("message_deleted", "{\"type\":\"message_deleted\"," + message + ",\"deleted_at\":\"2026-03-01T10:00:00Z\"}",
            "Received event: message_deleted", "deletedMessages", start);
        row("messages_read", R"({"type":"messages_read","reader_id":"u1","message_ids":["a","b"],"read_at":"2026-03-01T10:00:00Z"})",
            "Received event: messages_read", "messagesRead", start);
        // One id that is not text rejects the whole receipt; the good id beside it is not
        // delivered alone.
        row("messages_read id not text", R"({"type":"messages_read","reader_id":"u1","message_ids":["a",1],"read_at":"2026-03-01T10:00:00Z"})",
            "Received event: messages_read", "", start);
        row("messages_read bad time", R"({"type":"messages_read","reader_id":"u1","message_ids":["a"],"read_at":"later"})",
            "Received event: messages_read", "", start);
        row("messages_read without ids", R"({"type":"messages_read","reader_id":"u1","read_at":"2026-03-01T10:00:00Z"})",
            "Received event: messages_read", "", start);
        row("call_signal offer", R"({"type":"call_signal","from_id":"u1","call_id":"c","action":"offer","extra":"{}"})",
            "Received event: call_signal", "callSignals", start);
        // The one accepted kind of frame here that leaves no log line: voice frames come in a
        // steady stream during a call.
        row("call_signal audio", R"({"type":"call_signal","from_id":"u1","call_id":"c","action":"audio","extra":"AAAA"})",
            "", "callSignals", start);
        row("call_signal extra null", R"({"type":"call_signal","from_id":"u1","call_id":"c","action":"end","extra":null})",
            "Received event: call_signal", "callSignals", start);
        row("call_signal extra a number", R"({"type":"call_signal","from_id":"u1","call_id":"c","action":"end","extra":3})",
            "Received event: call_signal", "", start);
        row("call_signal without call_id", R"({"type":"call_signal","from_id":"u1","action":"offer"})",
            "Received event: call_signal", "", start);
        row("new_channel_message", R"({"type":"new_channel_message","id":"cm","channel_id":"ch","sender_id":"u1","content":"hi","created_at":"2026-03-01T10:00:00Z"})",
            "Received event: new_channel_message", "channelMessages", start);
        row("new_channel_message without channel_id", R"({"type":"new_channel_message","id":"cm","sender_id":"u1","content":"hi","created_at":"2026-03-01T10:00:00Z"})",
            "Received event: new_channel_message", "", start);
        row("message_reaction", R"({"type":"message_reaction","message_id":"m","user_id":"u1","peer_id":"u2","emoji":"👍","added":false})",
            "Received event: message_reaction", "messageReactions", start);
        row("message_reaction added as text", R"({"type":"message_reaction","message_id":"m","user_id":"u1","peer_id":"u2","emoji":"👍","added":"true"})",
            "Received event: message_reaction", "", start);
        // A missing or null list counts as an empty one, so the set is cleared and the change is
        // announced. A value of another kind, as in "online_users not a list", leaves the set as
        // it was.
        row("online_users without user_ids", R"({"type":"online_users"})", "Received event: online_users",
            "onlineUserIdsChanged", {});
        row("online_users null", R"({"type":"online_users","user_ids":null})", "Received event: online_users",
            "onlineUserIdsChanged", {});
        // Entries that are not text are turned into text instead of being refused: 5 becomes "5"
        // and true becomes "true".
        row("online_users of any kind", R"({"type":"online_users","user_ids":["a",5,true]})", "Received event: online_users",
            "onlineUserIdsChanged", {QStringLiteral("a"), QStringLiteral("5"), QStringLiteral("true")});
        row("online_users not a list", R"({"type":"online_users","user_ids":"u1"})", "Received event: online_users", "", start);
        // A missing or null is_online means offline, so u1 leaves the set and u9 remains. As text
        // it is refused and nothing changes.
        row("user_presence without is_online", R"({"type":"user_presence","user_id":"u1"})",
            "Received event: user_presence", "onlineUserIdsChanged", {QStringLiteral("u9")});
        row("user_presence numeric id", R"({"type":"user_presence","user_id":5,"is_online":true})",
            "Received event: user_presence", "onlineUserIdsChanged", {QStringLiteral("u1"), QStringLiteral("u9"), QStringLiteral("5")});
        row("user_presence is_online null", R"({"type":"user_presence","user_id":"u9","is_online":null})",
            "Received event: user_presence", "onlineUserIdsChanged", {QStringLiteral("u1")});
        // The signal is emitted even though the set stays the same, so listeners cannot take it as
        // proof of a difference.
        row("user_presence already online", R"({"type":"user_presence","user_id":"u1","is_online":true})",
            "Received event: user_presence", "onlineUserIdsChanged", start);
        row("user_presence is_online as text", R"({"type":"user_presence","user_id":"u1","is_online":"no"})",
            "Received event: user_presence", "", start);
        row("user_presence without id", R"({"type":"user_presence","is_online":true})", "Received event: user_presence", "", start);
        row("user_presence null id", R"({"type":"user_presence","user_id":null,"is_online":true})",
            "Received event: user_presence", "", start);
    }

    void malformedAndEdgeFrames()
    {
        QFETCH(QByteArray, frame);
        QFETCH(bool, binary);
        QFETCH(QString, logged);
        QFETCH(QString, emitted);
        QFETCH(QStringList, online);

        useRawServer(QStringLiteral("raw-token-2"));
        ws().connect();
        QTRY_VERIFY(ws().isConnected());
        QTRY_COMPARE(raw->openCount(), 1);
        // A known, non-empty set to start from, so a row can show that a frame cleared it, changed
        // it or left it alone.
        raw->push(0, R"({"type":"online_users","user_ids":["u1","u9"]})");
        QTRY_COMPARE(presenceData().onlineUserIds(), (QSet<QString>{QStringLiteral("u1"), QStringLiteral("u9")}));

        // Created after the starting set has arrived, so its signal is not among the recorded
        // names.
        Recorder rec(*session);
        const qsizetype logMark = log().logs().size();
        raw->push(0, frame, binary);
        // Frames of one socket are handled in order: the sentinel comes last.
        raw->push(0, R"({"type":"ack","message_id":"sentinel"})");
        // No send is waiting, and the ack is still reported, which is what makes it usable as an
        // end mark. When it is here, the frame under test has been dealt with, and whatever is
        // absent now will not come later.
        QTRY_VERIFY(rec.ackIds().contains(QStringLiteral("sentinel")));

        QStringList lines = receivedEventLines(logMark);
        // Takes off the sentinel's own line, so what remains belongs to the frame under test: one
        // line or none.
        QCOMPARE(lines.takeLast(), QStringLiteral("Received event: ack"));
        QCOMPARE(lines, logged.isEmpty() ? QStringList() : QStringList{logged});
        QStringList names = rec.names;
        names.removeLast();  // the sentinel's ack
        QCOMPARE(names, emitted.isEmpty() ? QStringList() : QStringList{emitted});
        QCOMPARE(presenceData().onlineUserIds(), setOf(online));
        // A bad frame costs just that frame; the connection goes on.
        QVERIFY(ws().isConnected());

        // A new message of somebody else is announced, under the default title (no friend of that id).
        if (emitted == QLatin1String("newMessages")) {
            QTRY_COMPARE(notifiedTitles.size(), 1);
            QCOMPARE(notifiedTitles.first(), QStringLiteral("Новое сообщение"));
        }
    }

    void replacedSocketNeverActs()
    {
        useRawServer(QStringLiteral("raw-token-3"));
        ws().connect();
        QTRY_VERIFY(ws().isConnected());
        QTRY_COMPARE(raw->openCount(), 1);

        // A listener replaces the socket while the old one still holds a frame it has read.
        Recorder rec(*session);
        QSignalSpy connectedChanges(&ws(), &WsClient::isConnectedChanged);
        // Runs inside the delivery of "first", after the recorder's own handler, which was
        // connected earlier and has already stored the message.
        QObject::connect(&ws(), &WsClient::newMessages, &rec.context, [this](const ChatMessage& m) {
            if (m.id == QLatin1String("first")) {
                ws().disconnect();
                ws().connect();
            }
        });
        // Begins with a comma, because it continues an object opened with type and id.
        const QByteArray body = R"(,"sender_id":"s1","receiver_id":"r1","content":"c","created_at":"2026-03-01T09:05:07Z"})";
        // One write, so the second message and the presence frame are most likely already in the
        // old socket's hands when the listener replaces it. Separate writes might arrive too late
        // to put it to the test.
        raw->pushTogether(0, {R"({"type":"new_message","id":"first")" + body,
                              R"({"type":"new_message","id":"second")" + body,
                              R"({"type":"online_users","user_ids":["ghost"]})"});
        QTRY_COMPARE(raw->connections.size(), size_t(2));
        QTRY_VERIFY(ws().isConnected());
        QTRY_VERIFY(raw->connections[0]->gone);
        // The replaced socket says goodbye with a close frame instead of just cutting the TCP
        // connection.
        QVERIFY(raw->connections[0]->closeReceived);
        QCOMPARE(raw->openCount(), 1);

        // The old socket's late end leaves the new one alone, and only the new one delivers. Its
        // end has been reported once the old socket is deleted.
        QTRY_COMPARE(ws().findChildren<QWebSocket*>(Qt::FindDirectChildrenOnly).size(), 1);
        QVERIFY(ws().isConnected());
        QCOMPARE(connectedChanges.size(), 2);  // down by disconnect(), up by the new socket
        QCOMPARE(raw->connections.size(), size_t(2));
        raw->push(1, R"({"type":"new_message","id":"third")" + body);
        QTRY_COMPARE(rec.messages.size(), 2);
        // Two messages, "first" and "third": "second" was held by the old socket and must not
        // appear, nor may the "ghost" user of the frame behind it.
        QCOMPARE(rec.messages[0].id, QStringLiteral("first"));
        QCOMPARE(rec.messages[1].id, QStringLiteral("third"));
        QVERIFY(!presenceData().onlineUserIds().contains(QStringLiteral("ghost")));

        // A stream failure of the current socket, whose listener sends at once: the send opens a new
        // socket while the failed one is still reporting its end, which must not touch the new one.
        QObject::connect(&ws(), &WsClient::isConnectedChanged, &rec.context, [this](bool up) {
            if (!up)
                outbox().send(QStringLiteral("after the failure"), QStringLiteral("u2"));
        });
        raw->dropTcp(1);
        QTRY_COMPARE(raw->connections.size(), size_t(3));
        QTRY_COMPARE(raw->connections[2]->texts.size(), 1);
        QTRY_COMPARE(ws().findChildren<QWebSocket*>(Qt::FindDirectChildrenOnly).size(), 1);
        QVERIFY(ws().isConnected());
        QCOMPARE(raw->openCount(), 1);
        // Still three: the end of the failed socket has not set off a further connection beside
        // the one the send opened.
        QCOMPARE(raw->connections.size(), size_t(3));
    }

    void refusedUpgradeRetriesEveryThreeSeconds()
    {
        const QString token = QStringLiteral("refused-token-4");
        useRawServer(token);
        // The refusal names the token, so the error text carries it and must be cut.
        raw->refusal = "HTTP/1.1 403 " + token.toUtf8() + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        const qsizetype logMark = log().logs().size();
        ws().connect();
        // Attempts are counted as TCP connections at the endpoint, so a refused one counts as
        // well. Two are needed to measure the time between them.
        QTRY_VERIFY_WITH_TIMEOUT(raw->attemptTimes.size() >= 2, 8000);
        const qint64 gap = raw->attemptTimes[1] - raw->attemptTimes[0];
        QVERIFY2(gap >= WsClient::kReconnectDelayMs - 100 && gap < WsClient::kReconnectDelayMs + 1500,
                 qPrintable(QString::number(gap)));

        int connecting = 0, errors = 0;
        const QList<LogEntry> logs = log().logs();
        for (qsizetype i = logMark; i < logs.size(); ++i) {
            connecting += logs[i].message.startsWith(QLatin1String("Connecting to ")) ? 1 : 0;
            if (logs[i].level == LogLevel::warn && logs[i].message.startsWith(QLatin1String("Connection error: "))) {
                ++errors;
                QVERIFY2(!logs[i].message.contains(token), qPrintable(logs[i].message));
            }
        }
        // As many log lines as attempts: the third is not due until a full delay after the second
        // has failed.
        QCOMPARE(connecting, 2);
        // At least one and not exactly two, because the refusal of the second attempt may not have
        // reached the client yet.
        QVERIFY(errors >= 1);

        // disconnect() ends the retries.
        ws().disconnect();
        // No socket and no attempt due: nothing is left to retry.
        QVERIFY(!ws().isActive());
    }

    // What a hostile or broken server does to the channel costs one connection: it ends, a new
    // one follows, and frames arrive on it again.
    void hostileServerCostsOneConnection_data()
    {
        QTest::addColumn<QString>("what");
        QTest::addColumn<QString>("logged");
        QTest::newRow("one frame over the limit") << "big frame" << "";
        QTest::newRow("a message over the limit in small frames") << "big message" << "";
        QTest::newRow("the connection falls silent") << "silent" << "Nothing came over the connection for ";
    }

    void hostileServerCostsOneConnection()
    {
        QFETCH(QString, what);
        QFETCH(QString, logged);
        useRawServer(QStringLiteral("raw-token-h"));
        // In order: reconnect delay, handshake time-out, ping interval, silence limit. Short
        // values let the silent row end after about 600 ms.
        ws().setTiming({200ms, 2000ms, 100ms, 600ms});
        Recorder rec(*session);
        ws().connect();
        QTRY_VERIFY(ws().isConnected());
        QTRY_COMPARE(raw->openCount(), 1);
        // The padding alone is as long as the limit, and the JSON around it adds 31 bytes, so the
        // message is just over. Cut into 64 frames, each piece is about a sixty-fourth of that and
        // well within the limit, so only the sum can give it away.
        const QByteArray oversized =
            "{\"type\":\"new_message\",\"pad\":\"" + QByteArray(WsClient::kMaxMessageBytes, 'p') + "\"}";
        if (what == QLatin1String("big frame"))
            raw->push(0, oversized);
        else if (what == QLatin1String("big message"))
            raw->pushFragmented(0, oversized, 64);
        else
            raw->answerPings = false;
        QTRY_VERIFY_WITH_TIMEOUT(raw->connections.size() >= 2 && raw->connections[1]->upgraded, 5000);
        // The switch holds for the whole endpoint, so without turning it back the new connection
        // would fall silent as well and be dropped in its turn.
        raw->answerPings = true;
        QTRY_VERIFY(ws().isConnected());
        // Either sign will do: depending on the row, the client may end the old connection with a
        // close frame or by dropping it.
        QVERIFY(raw->connections[0]->gone || raw->connections[0]->closeReceived);
        raw->push(1, R"({"type":"new_message","id":"m1","sender_id":"u2","receiver_id":"raw-user","content":"c","created_at":"2026-03-01T09:00:00Z"})");
        QTRY_COMPARE(rec.messages.size(), 1);
        QCOMPARE(rec.messages[0].id, QStringLiteral("m1"));
        if (!logged.isEmpty()) {
            bool found = false;
            for (const LogEntry& e : log().logs())
                found = found || (e.level == LogLevel::warn && e.message.startsWith(logged));
            QVERIFY(found);
        }
        // A healthy connection that answers its pings is kept: answered pings spanning more than
        // the silence limit (every 100 ms against 600 ms) leave it open.
        const size_t connections = raw->connections.size();
        const int pingsBefore = raw->connections.back()->pings;
        // Ten more pings at 100 ms take about a second, longer than the 600 ms limit, so a client
        // that ignored the pongs would have dropped the connection by then.
        QTRY_VERIFY_WITH_TIMEOUT(raw->connections.back()->pings >= pingsBefore + 10, 10000);
        QCOMPARE(raw->connections.size(), connections);
        QVERIFY(!raw->connections.back()->gone);
    }

    // An upgrade nobody answers is given up after the handshake time-out and tried again.
    void unansweredUpgradeIsTriedAgain()
    {
        useRawServer(QStringLiteral("raw-token-u"));
        raw->answerUpgrade = false;
        // A 200 ms reconnect delay and a 300 ms handshake time-out make about 500 ms between
        // attempts. The check below starts at 450 to allow for timer slack. Pings and silence are
        // set far beyond the length of the test.
        ws().setTiming({200ms, 300ms, 15000ms, 45000ms});
        ws().connect();
        QTRY_VERIFY_WITH_TIMEOUT(raw->attemptTimes.size() >= 3, 5000);
        for (int i = 1; i < 3; ++i) {
            const qint64 gap = raw->attemptTimes[i] - raw->attemptTimes[i - 1];
            QVERIFY2(gap >= 450 && gap < 1500, qPrintable(QString::number(gap)));
        }
        QVERIFY(!ws().isConnected());
        bool logged = false;
        for (const LogEntry& e : log().logs())
            logged = logged || e.message == QStringLiteral("Connection error: no answer to the upgrade within 300 ms");
        QVERIFY(logged);
    }

    // A server that stopped reading closes the connection: the socket closes only once what it
    // holds is out, which never comes, and meanwhile it takes no frame while it still counts as
    // connected. The first frame it refuses ends the connection (pings far apart: the silence
    // would take two minutes), and that frame and those behind it leave in order on the next
    // connection, one reconnect delay later (at once for a send), the send acked there; a call
    // signal, never queued, ends it all the same.
    void failedWriteEndsTheConnection_data()
    {
        QTest::addColumn<QString>("first");
        QTest::newRow("a send refused") << "send";
        QTest::newRow("a reaction refused") << "react";
        QTest::newRow("a call signal refused (and dropped)") << "call";
    }

    void failedWriteEndsTheConnection()
    {
        QFETCH(QString, first);
        useRawServer(QStringLiteral("raw-token-w"));
        ws().setTiming({300ms, 2000ms, 60000ms, 120000ms});
        Recorder rec(*session);
        ws().connect();
        QTRY_VERIFY(ws().isConnected());
        QTRY_COMPARE(raw->openCount(), 1);
        const int stuck = raw->lastSocket();
        // Found as a child of the client, to see its state and unsent bytes. The client gives this
        // socket up later on, so the pointer must not be used after the closing state has been
        // checked.
        auto* socket = ws().findChild<QWebSocket*>();
        raw->stopReading(stuck);
        // Frames until the socket itself holds far more than the system's buffers between the
        // two could still take: it cannot close before the peer reads again.
        for (int i = 0; i < 20 && socket->bytesToWrite() < 16 * 1024 * 1024; ++i) {
            // Goes straight to the client with ticket 0, past the outbox. These messages are
            // therefore not among its waiting sends and are not reported as unacknowledged at the
            // end.
            ws().sendMessage(0, QString(4 * 1024 * 1024, u'a'), QStringLiteral("u2"));
            QTest::qWait(20);
        }
        QVERIFY(socket->bytesToWrite() >= 16 * 1024 * 1024);
        raw->pushClose(stuck);
        QTRY_COMPARE(socket->state(), QAbstractSocket::ClosingState);
        // The state the test is built around: the socket is already closing, yet the client still
        // counts as connected and will try to write to it.
        QVERIFY(ws().isConnected());

        // Set in the "send" row alone, and later decides how many frames are expected and whether
        // an ack is due.
        std::optional<quint64> ticket;
        if (first == QLatin1String("send"))
            ticket = outbox().send(QStringLiteral("после сбоя"), QStringLiteral("u2"), QStringLiteral("chat:u2"));
        if (first == QLatin1String("call")) {
            ws().sendCallSignal(QStringLiteral("offer"), QStringLiteral("call-1"), QStringLiteral("u2"));
            // The signal itself is lost, but it must have caused the new connection. Waiting here
            // means the reaction and the read mark below go out on the new socket and cannot be
            // what ended the old one.
            QTRY_VERIFY_WITH_TIMEOUT(ws().isConnected() && raw->lastSocket() != stuck, 5000);
        }
        ws().sendReaction(QStringLiteral("👍"), QStringLiteral("m1"), QStringLiteral("u2"));
        ws().markAsRead({QStringLiteral("m2")}, QStringLiteral("u2"));
        QTRY_VERIFY_WITH_TIMEOUT(raw->lastSocket() != stuck && raw->connections[size_t(raw->lastSocket())]->upgraded, 5000);
        // The connections are held by pointer, so this reference stays good even if the list
        // grows.
        RawWsServer::Connection& next = *raw->connections[size_t(raw->lastSocket())];
        // Send, reaction and read mark, or the last two alone in the other rows. The large
        // messages written to the stuck socket are not sent again.
        QTRY_COMPARE(next.texts.size(), ticket ? 3 : 2);
        QStringList types;
        for (const QString& text : std::as_const(next.texts))
            types.append(QJsonDocument::fromJson(text.toUtf8()).object().value(QStringLiteral("type")).toString());
        QCOMPARE(types, ticket ? QStringList({"send", "react", "read"}) : QStringList({"react", "read"}));
        QVERIFY(ws().pendingFrames().isEmpty());
        // The refusing socket was given up, not left to close.
        QTRY_COMPARE(ws().findChildren<QWebSocket*>(Qt::FindDirectChildrenOnly).size(), 1);
        if (ticket) {
            // Exactly one: the refused send kept its place in the outbox while its frame moved to
            // the new connection, so the ack there still finds its ticket.
            QCOMPARE(outbox().waiting(), 1);
            raw->push(raw->lastSocket(), R"({"type":"ack","message_id":"srv-1"})");
            QTRY_COMPARE(rec.acks.size(), 1);
            QCOMPARE(std::get<1>(rec.acks[0]), *ticket);
            QCOMPARE(outbox().waiting(), 0);
        }
        QVERIFY(rec.unacked.isEmpty());
    }

    // A send never waits for its ack forever. Written and not acked: it ends as failed and its
    // connection is renewed, so a late ack cannot land on the next send. Queued while no
    // connection comes: it ends as failed and never leaves later.
    void sendWithoutAckEndsAsFailed()
    {
        useRawServer(QStringLiteral("raw-token-a"));
        ws().setTiming({100ms, 2000ms, 15000ms, 45000ms});
        // Short against the default waiting time of the checks, and longer than the 100 ms
        // reconnect delay.
        outbox().setAckTimeout(400ms);
        Recorder rec(*session);
        QElapsedTimer clock;
        clock.start();
        const quint64 lost = outbox().send(QStringLiteral("one"), QStringLiteral("u2"), QStringLiteral("chat:u2"));
        QTRY_COMPARE(raw->connections.size(), size_t(1));
        // Makes sure this is the case of a frame written and not acked, not of one still in the
        // queue.
        QTRY_COMPARE(raw->connections[0]->texts.size(), 1);
        QTRY_COMPARE(rec.unacked, (QList<QPair<quint64, QString>>{{lost, QStringLiteral("chat:u2")}}));
        // 350 leaves room for timer slack under the 400 ms. The clock starts before the send, so
        // the measured time cannot come out shorter than the real wait.
        QVERIFY2(clock.elapsed() >= 350, qPrintable(QString::number(clock.elapsed())));
        QTRY_VERIFY(raw->connections[0]->gone);
        QTRY_VERIFY(raw->connections.size() == 2 && raw->connections[1]->upgraded && ws().isConnected());

        const quint64 next = outbox().send(QStringLiteral("two"), QStringLiteral("u3"), QStringLiteral("chat:u3"));
        QTRY_COMPARE(raw->connections[1]->texts.size(), 1);
        raw->push(1, R"({"type":"ack","message_id":"srv-2"})");
        QTRY_COMPARE(rec.acks.size(), 1);
        QCOMPARE(rec.acks[0], std::make_tuple(QStringLiteral("srv-2"), next, QStringLiteral("chat:u3")));

        // Set before the drop, so every further attempt is refused and the next send has no
        // connection to leave on.
        raw->refusal = "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        raw->dropTcp(1);
        QTRY_VERIFY(!ws().isConnected());
        const quint64 queued = outbox().send(QStringLiteral("three"), QStringLiteral("u2"), QStringLiteral("chat:u2"));
        QTRY_COMPARE(rec.unacked.size(), 2);
        QCOMPARE(rec.unacked[1].first, queued);
        // With the queue and the outbox both empty, a later connection would have nothing left to
        // deliver for the failed send.
        QVERIFY(ws().pendingFrames().isEmpty());
        QCOMPARE(outbox().waiting(), 0);
    }
};

// A QCoreApplication is enough: the sockets and timers need an event loop but no display. The moc
// file is included below because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(WsServiceTest)
#include "test_ws_service.moc"
