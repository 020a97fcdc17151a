// The history of a direct chat as the data layer keeps it: against a server that hands out acks
// naming messages that already exist (the ack is refused and no text is overwritten), a send
// that outlives its process, edits and deletions that name the wrong author, a message opened
// by two paths at once, a read report right behind its ack, a send that lands while the window is
// read again, and a deletion for everyone that takes the text out of every store.

#include "app_fixture.h"
#include "await_task.h"
#include "raw_ws_server.h"
#include "stand_in_server.h"
#include "test_server.h"

#include "api/list_limits.h"
#include "base/spawn.h"
#include "data/chat_history.h"
#include "data/chat_texts.h"
#include "data/connection_state.h"
#include "data/conversation_list.h"
#include "e2ee/crypto_service.h"
#include "net/ws_client.h"
#include "storage/local_store_service.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>

using namespace qel;

namespace {

QByteArray frame(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QByteArray newMessageFrame(const QString& id, const QString& from, const QString& to, const QString& content)
{
    return frame({{"type", "new_message"}, {"id", id}, {"sender_id", from}, {"receiver_id", to}, {"content", content},
                  {"created_at", "2026-01-05T10:00:00Z"}});
}

QByteArray ackFrame(const QString& id)
{
    return frame({{"type", "ack"}, {"message_id", id}});
}

// A client signed in as "me" over a server the test speaks for, closed with it.
struct HostileServer {
    RawWsServer server;
    QTemporaryDir dir;
    std::unique_ptr<AppRoot> root = test::makeRoot(dir.path(), server.address());
    std::shared_ptr<Session> session = test::makeSession(*root, QStringLiteral("me"));

    ~HostileServer()
    {
        test::closeSession(session);
        test::closeRoot(root);
    }

    // Connected, and showing a message of "mallory" ("theirs-1", which does not open).
    bool startWithTheirMessage()
    {
        session->connectSocket();
        if (!QTest::qWaitFor([&] { return session->connection().isConnected(); }))
            return false;
        server.push(0, newMessageFrame(QStringLiteral("theirs-1"), QStringLiteral("mallory"), QStringLiteral("me"),
                                       QStringLiteral("{\"v\":1}")));
        const ChatHistory& theirs = session->chat(QStringLiteral("mallory"));
        return QTest::qWaitFor([&] { return theirs.count() == 1 && theirs.at(0).text.has_value(); });
    }
};

// A root and a session of `userId` over `folder`, closed with it, also after a failed check.
struct Process {
    std::unique_ptr<AppRoot> root;
    std::shared_ptr<Session> session;

    Process(const QString& folder, const QString& address, const QString& userId)
        : root(test::makeRoot(folder, address)), session(test::makeSession(*root, userId))
    {
    }
    Process(const QString& folder, const QString& address, const TestUser& user)
        : root(test::makeRoot(folder, address)), session(test::makeSession(*root, user))
    {
    }
    ~Process()
    {
        test::closeSession(session);
        test::closeRoot(root);
    }
};

// Notes to oneself as a long-used account stores them: "m-0000" the oldest, one a minute,
// each with the text "текст <n>" (and a rare word in the seventh).
QString noteId(int i)
{
    return QStringLiteral("m-%1").arg(i, 4, 10, QLatin1Char('0'));
}

QString noteText(int i)
{
    return i == 7 ? QStringLiteral("текст 7 и редкое слово") : QStringLiteral("текст %1").arg(i);
}

ChatMessage note(int i)
{
    ChatMessage m;
    m.id = noteId(i);
    m.senderId = m.receiverId = QStringLiteral("me");
    m.content = QStringLiteral("{}");
    m.createdAt = IsoTime((1700000000000LL + i * 60000LL) * 1000, true);
    return m;
}

QList<ChatMessage> storeNotes(const QString& folder, const QString& address, int count)
{
    QList<ChatMessage> history;
    QHash<QString, QString> plains;
    for (int i = 0; i < count; ++i) {
        history.append(note(i));
        plains.insert(noteId(i), noteText(i));
    }
    Process writer(folder, address, QStringLiteral("me"));
    test::await(writer.session->localStore().saveChatHistory(QStringLiteral("me"), history, plains));
    test::await(writer.session->localStore().flush());
    return history;
}

// The window holds consecutive notes, oldest first.
bool consecutiveNotes(const ChatHistory& chat)
{
    if (chat.count() == 0)
        return false;
    const int first = chat.at(0).message.id.mid(2).toInt();
    for (int i = 0; i < chat.count(); ++i)
        if (chat.at(i).message.id != noteId(first + i) || chat.at(i).text != noteText(first + i))
            return false;
    return true;
}

// What comes live for stored notes: "m-0003" edited to "исправлено", "m-0004" deleted for
// everyone, "m-0002" read.
struct LiveChanges {
    ChatMessage edited;
    ChatMessage deleted;
    MessagesReadEvent read;
};

LiveChanges changeLive(Session& session, ChatHistory& notes, const QList<ChatMessage>& history)
{
    LiveChanges c;
    c.edited = history[3];
    c.edited.content = test::await(session.crypto().encryptForPeer(QStringLiteral("me"), QStringLiteral("исправлено")));
    c.edited.editedAt = IsoTime::nowUtc();
    notes.receiveEdit(c.edited);
    c.deleted = history[4];
    c.deleted.content.clear();
    c.deleted.deletedAt = IsoTime::nowUtc();
    notes.receiveDelete(c.deleted);
    c.read.readerId = QStringLiteral("me");
    c.read.messageIds = {noteId(2)};
    c.read.readAt = IsoTime(1800000000000000LL, true);
    notes.receiveRead(c.read);
    return c;
}

StoredMessage storedOf(Session& session, const QString& peer, const QString& id)
{
    const QStringList ids{id};
    const QList<StoredMessage> found = test::await(session.localStore().loadChatMessagesById(peer, ids));
    return found.isEmpty() ? StoredMessage{} : found.first();
}

// Opens the chat behind the test: `done` once the open is over.
void openBehind(ChatHistory& chat, bool& done)
{
    spawn([](ChatHistory& h, bool& d) -> QCoro::Task<> {
        co_await h.open();
        d = true;
    }(chat, done));
}

// Holds the store's worker from the moment it reaches this call until release(): a reconcile of
// a chat nobody has, whose answer is read on the worker and waits there. Every store call made
// after it waits behind it, in order.
class WorkerHold {
public:
    explicit WorkerHold(LocalStoreService& store)
    {
        const auto reached = _reached;
        const auto gate = _gate;
        const auto once = std::make_shared<bool>(false);
        MessageStream stream = [reached, gate, once]() -> QList<ChatMessage> {
            if (!std::exchange(*once, true)) {
                reached->release();
                gate->acquire();
            }
            return {};
        };
        spawn(store.reconcileChat(QStringLiteral("nobody"), std::move(stream), ReconcileRequest{}));
    }
    ~WorkerHold() { release(); }
    WorkerHold(const WorkerHold&) = delete;
    WorkerHold& operator=(const WorkerHold&) = delete;

    bool reached() const { return _reached->available() > 0; }
    void release()
    {
        if (!std::exchange(_released, true))
            _gate->release();
    }

private:
    std::shared_ptr<QSemaphore> _reached = std::make_shared<QSemaphore>(0);
    std::shared_ptr<QSemaphore> _gate = std::make_shared<QSemaphore>(0);
    bool _released = false;
};

// Where in a load of the server's answer a send of ours lands.
enum class SendAt { beforeTheRequest, whileTheAnswerIsOnItsWay, whileTheAnswerIsLaid, whileTheWindowIsRead };

// Where a test drops the sockets, or (`beforeItIsUp`) starts the catch-up while the socket connects.
enum class Drop { none, beforeItIsUp, duringTheCatchUp, between };

// Two friends' sessions over the test server, both sockets open, and the first message of
// Anna's delivered and opened on Boris's side.
struct FriendPair {
    TestUser anna, boris;
    QTemporaryDir dir;
    std::unique_ptr<AppRoot> root;
    std::shared_ptr<Session> a, b;
    QString firstId;

    ~FriendPair()
    {
        test::closeSession(a);
        test::closeSession(b);
        test::closeRoot(root);
    }

    bool start(TestServer& server, const TestUser& first, const TestUser& second, const QString& text)
    {
        anna = first;
        boris = second;
        root = test::makeRoot(dir.path(), server.address());
        a = test::makeSession(*root, anna);
        b = test::makeSession(*root, boris);
        test::await(b->crypto().ensureKeysPublished());
        a->connectSocket();
        b->connectSocket();
        if (!QTest::qWaitFor([&] { return a->connection().isConnected() && b->connection().isConnected(); }))
            return false;
        ChatHistory& annas = a->chat(boris.id);
        test::await(annas.send(text));
        if (!QTest::qWaitFor([&] { return !annas.at(0).isLocal(); }))
            return false;
        firstId = annas.at(0).message.id;
        const ChatHistory& boriss = b->chat(anna.id);
        return QTest::qWaitFor([&] { return boriss.count() == 1 && boriss.at(0).text == text; });
    }
};

}  // namespace

class TestChatHistory : public QObject {
    Q_OBJECT
    std::unique_ptr<TestServer> server;
    int counter = 0;

    TestUser newUser()
    {
        const int n = ++counter;
        return server->createUser(QStringLiteral("hist%1").arg(n), {}, QStringLiteral("password123"),
                                  QStringLiteral("User %1").arg(n), QStringLiteral("hist_%1").arg(n));
    }

    // The history requests the server has answered so far, of any user.
    int historyRequests()
    {
        return server->stats().value(QStringLiteral("requests_by_path")).toObject().value(QStringLiteral("GET /messages/history")).toInt();
    }

    // Both sockets up again after the connection of Boris's dropped (by the test when `dropIt`).
    bool reconnect(FriendPair& f, bool dropIt)
    {
        if (dropIt && !server->dropSockets())
            return false;
        return QTest::qWaitFor([&] { return !f.b->connection().isConnected(); })
               && QTest::qWaitFor([&] { return f.b->connection().isConnected() && f.a->connection().isConnected(); }, 10000);
    }

    // Two new friends, the first message delivered.
    bool startFriends(FriendPair& f, const QString& first)
    {
        const TestUser anna = newUser(), boris = newUser();
        return server->makeFriends(anna, boris) && f.start(*server, anna, boris, first);
    }

private Q_SLOTS:
    void initTestCase()
    {
        server = std::make_unique<TestServer>();
        QVERIFY2(server->isRunning(), qPrintable(server->errorString()));
    }

    // The server names the stored message of an ack by its id alone. An id that already names a
    // message (of another chat, of this chat, or one whose text is kept) cannot be the new one:
    // the send fails instead, and the other message keeps its text.
    void ackNamingAnotherMessageIsRefused_data()
    {
        QTest::addColumn<QString>("taken");
        QTest::newRow("a message of another chat") << QStringLiteral("theirs-1");
        QTest::newRow("a message of this chat") << QStringLiteral("mine-1");
        QTest::newRow("an id whose text is kept") << QStringLiteral("kept-1");
    }
    void ackNamingAnotherMessageIsRefused()
    {
        QFETCH(QString, taken);
        // What the client already knows under ids the server will reuse.
        HostileServer h;
        QVERIFY(h.startWithTheirMessage());
        RawWsServer& hostile = h.server;
        const std::shared_ptr<Session>& session = h.session;
        const ChatHistory& theirs = session->chat(QStringLiteral("mallory"));
        const QString theirText = *theirs.at(0).text;
        test::await(session->crypto().cacheMessagePlaintext(QStringLiteral("kept-1"), QStringLiteral("kept text")));

        ChatHistory& notes = session->chat(QStringLiteral("me"));
        test::await(notes.send(QStringLiteral("first")));
        QTRY_COMPARE(hostile.connections[0]->texts.size(), 1);
        hostile.push(0, ackFrame(QStringLiteral("mine-1")));
        QTRY_COMPARE(notes.at(0).state, ChatEntry::State::sent);

        test::await(notes.send(QStringLiteral("secret")));
        QTRY_COMPARE(hostile.connections[0]->texts.size(), 2);
        hostile.push(0, ackFrame(taken));
        QTRY_COMPARE(notes.at(1).state, ChatEntry::State::failed);
        QVERIFY(notes.at(1).isLocal());
        QCOMPARE(notes.indexOf(QStringLiteral("mine-1")), 0);
        QCOMPARE(notes.at(0).text, QStringLiteral("first"));
        QCOMPARE(*theirs.at(0).text, theirText);
        const std::optional<QString> kept = test::await(session->crypto().getMessagePlaintext(taken));
        QVERIFY(kept != QStringLiteral("secret"));
    }

    // An edit or a deletion is its author's: the server naming the other side of the chat as
    // its sender changes nothing; the author's own deletion goes through.
    void onlyTheAuthorEditsOrDeletes()
    {
        HostileServer h;
        QVERIFY(h.startWithTheirMessage());
        RawWsServer& hostile = h.server;
        ChatHistory& chat = h.session->chat(QStringLiteral("mallory"));
        const ChatEntry before = chat.at(0);

        const auto event = [](const char* type, const QString& from, const QString& to) {
            QJsonObject o{{"type", type}, {"id", "theirs-1"}, {"sender_id", from}, {"receiver_id", to},
                          {"content", "{\"v\":2}"}, {"created_at", "2026-01-05T10:00:00Z"}};
            o.insert(QLatin1String(type == QByteArray("message_edited") ? "edited_at" : "deleted_at"),
                     QStringLiteral("2026-01-05T10:05:00Z"));
            return frame(o);
        };
        hostile.push(0, event("message_edited", QStringLiteral("me"), QStringLiteral("mallory")));
        hostile.push(0, event("message_deleted", QStringLiteral("me"), QStringLiteral("mallory")));
        // A message behind them on the same socket: once it is shown, both were handled.
        hostile.push(0, newMessageFrame(QStringLiteral("theirs-2"), QStringLiteral("mallory"), QStringLiteral("me"),
                                        QStringLiteral("{\"v\":3}")));
        QTRY_COMPARE(chat.count(), 2);
        test::await(h.session->steps().drained());
        QCOMPARE(chat.at(0).message.id, QStringLiteral("theirs-1"));
        QCOMPARE(chat.at(0).message.content, before.message.content);
        QVERIFY(!chat.at(0).message.editedAt);
        QVERIFY(!chat.at(0).message.deletedAt);
        QCOMPARE(chat.at(0).text, before.text);

        hostile.push(0, event("message_deleted", QStringLiteral("mallory"), QStringLiteral("me")));
        QTRY_VERIFY(chat.at(0).message.deletedAt.has_value());
        QVERIFY(!chat.at(0).text);
    }

    // A send whose ack never came is kept with its text: after a restart it is there, failed,
    // and sending it again puts the same envelope on the wire.
    void aSendOutlivesItsProcess()
    {
        RawWsServer silent;
        QTemporaryDir dir;
        QString envelope;
        {
            Process first(dir.path(), silent.address(), QStringLiteral("me"));
            const std::shared_ptr<Session>& session = first.session;
            session->connectSocket();
            QTRY_VERIFY(session->connection().isConnected());
            test::await(session->chat(QStringLiteral("me")).send(QStringLiteral("не потеряется")));
            const int socket = silent.lastSocket();
            QVERIFY(socket >= 0);
            QTRY_COMPARE(silent.connections[size_t(socket)]->texts.size(), 1);
            envelope = QJsonDocument::fromJson(silent.connections[size_t(socket)]->texts[0].toUtf8()).object().value("content").toString();
            test::await(session->steps().drained());
        }
        Process second(dir.path(), silent.address(), QStringLiteral("me"));
        const std::shared_ptr<Session>& session = second.session;
        ChatHistory& notes = session->chat(QStringLiteral("me"));
        // The stored part; this server never answers the history request.
        spawn(notes.open());
        QTRY_COMPARE(notes.count(), 1);
        QCOMPARE(notes.at(0).state, ChatEntry::State::failed);
        QCOMPARE(notes.at(0).text, QStringLiteral("не потеряется"));

        session->connectSocket();
        QTRY_VERIFY(session->connection().isConnected());
        notes.resend(notes.at(0).message.id);
        QCOMPARE(notes.at(0).state, ChatEntry::State::pending);
        // The history request comes to the same port, before or after the socket.
        const int socket = silent.lastSocket();
        QVERIFY(socket > 0);
        const RawWsServer::Connection& resent = *silent.connections[size_t(socket)];
        QTRY_COMPARE(resent.texts.size(), 1);
        QCOMPARE(QJsonDocument::fromJson(resent.texts[0].toUtf8()).object().value("content").toString(), envelope);
        silent.push(socket, ackFrame(QStringLiteral("srv-1")));
        QTRY_COMPARE(notes.at(0).message.id, QStringLiteral("srv-1"));
        test::await(session->steps().drained());
        test::await(session->localStore().flush());
        const QList<ChatMessage> stored = test::await(session->localStore().loadChatMessages(QStringLiteral("me")));
        QCOMPARE(stored.size(), 1);  // the local copy became the server's, not a second record
        QCOMPARE(stored[0].id, QStringLiteral("srv-1"));
    }

    // The server's answer to the history request was written before a send was acked and before a
    // message came over the socket: both rows stay in the window and in the store when it is laid
    // over them, though the answer lacks them.
    void whatComesWhileTheHistoryLoadsIsKept()
    {
        RawWsServer server;
        server.holdHttp = true;
        QTemporaryDir dir;
        Process p(dir.path(), server.address(), QStringLiteral("me"));
        const std::shared_ptr<Session>& session = p.session;
        session->connectSocket();
        QTRY_VERIFY(session->connection().isConnected());
        const int socket = server.lastSocket();
        ChatHistory& notes = session->chat(QStringLiteral("me"));
        bool opened = false;
        openBehind(notes, opened);
        QTRY_VERIFY(server.httpRequest("/messages/history") >= 0);

        test::await(notes.send(QStringLiteral("во время загрузки")));
        QTRY_COMPARE(server.connections[size_t(socket)]->texts.size(), 1);
        server.push(socket, ackFrame(QStringLiteral("srv-1")));
        QTRY_COMPARE(notes.indexOf(QStringLiteral("srv-1")), 0);
        server.push(socket, newMessageFrame(QStringLiteral("live-2"), QStringLiteral("me"), QStringLiteral("me"),
                                            QStringLiteral("{\"v\":1}")));
        QTRY_COMPARE(notes.indexOf(QStringLiteral("live-2")), 1);
        test::await(session->steps().drained());
        test::await(session->localStore().flush());

        server.answerHttp(server.httpRequest("/messages/history"), "[]");
        QTRY_VERIFY((server.answerHeldHttp("[]"), opened));  // the reactions' request follows
        const QStringList both{QStringLiteral("live-2"), QStringLiteral("srv-1")};  // by their times
        QStringList shown;
        for (int i = 0; i < notes.count(); ++i)
            shown << notes.at(i).message.id;
        QCOMPARE(shown, both);
        test::await(session->localStore().flush());
        QStringList stored;
        for (const ChatMessage& m : test::await(session->localStore().loadChatMessages(QStringLiteral("me"))))
            stored << m.id;
        QCOMPARE(stored, both);
    }

    // A send of ours stays in the window and in the rows wherever it lands in a load of the
    // server's answer (one that lacks it: the server had not yet got it): before the request,
    // while the answer is on its way, while it is laid over the rows, and while the window is read
    // again from the rows, which do not hold the send yet. Its ack comes after.
    void aSendDuringALoadStays_data()
    {
        QTest::addColumn<SendAt>("at");
        QTest::newRow("before the request") << SendAt::beforeTheRequest;
        QTest::newRow("while the answer is on its way") << SendAt::whileTheAnswerIsOnItsWay;
        QTest::newRow("while the answer is laid over the rows") << SendAt::whileTheAnswerIsLaid;
        QTest::newRow("while the window is read again") << SendAt::whileTheWindowIsRead;
    }
    void aSendDuringALoadStays()
    {
        QFETCH(SendAt, at);
        RawWsServer server;
        server.holdHttp = true;
        QTemporaryDir dir;
        Process p(dir.path(), server.address(), QStringLiteral("me"));
        Session& session = *p.session;
        session.connectSocket();
        QTRY_VERIFY(session.connection().isConnected());
        const int socket = server.lastSocket();
        ChatHistory& notes = session.chat(QStringLiteral("me"));
        bool opened = false;
        openBehind(notes, opened);
        QTRY_VERIFY((server.answerHeldHttp("[]"), opened));
        const auto historyHeld = [&] {
            for (const auto& c : server.connections)
                if (!c->websocket && !c->answered && c->requestTarget.startsWith("/messages/history"))
                    return true;
            return false;
        };
        const QString text = QStringLiteral("посреди загрузки");

        // The load again: the reader sees the answer before it is laid over the rows.
        std::optional<WorkerHold> beforeTheReconcile, beforeTheWindow;
        const auto counted = [&](const api::MarksRead&) {
            if (at == SendAt::whileTheAnswerIsLaid || at == SendAt::whileTheWindowIsRead)
                beforeTheReconcile.emplace(session.localStore());
            if (at == SendAt::whileTheWindowIsRead) {
                // Behind the reconcile, which is asked for as soon as this returns.
                QTimer::singleShot(0, &notes, [&] {
                    beforeTheWindow.emplace(session.localStore());
                });
            }
        };
        if (at == SendAt::beforeTheRequest)
            test::await(notes.send(text));
        bool caughtUp = false;
        spawn([](ChatHistory& h, ChatHistory::MarksCounted c, bool& done) -> QCoro::Task<> {
            co_await h.catchUp({}, std::move(c));
            done = true;
        }(notes, counted, caughtUp));
        QTRY_VERIFY(historyHeld());
        if (at == SendAt::whileTheAnswerIsOnItsWay)
            test::await(notes.send(text));
        server.answerHeldHttp("[]");
        if (at == SendAt::whileTheAnswerIsLaid) {
            QTRY_VERIFY(beforeTheReconcile && beforeTheReconcile->reached());
            test::await(notes.send(text));
            beforeTheReconcile->release();
        }
        if (at == SendAt::whileTheWindowIsRead) {
            QTRY_VERIFY(beforeTheReconcile && beforeTheReconcile->reached() && beforeTheWindow);
            beforeTheReconcile->release();
            // The worker finished the reconcile before it came here, so its result waits among
            // the posted events: taken, it asks for the window's read, which goes behind the hold.
            QTRY_VERIFY(beforeTheWindow->reached());
            QCoreApplication::sendPostedEvents();
            test::await(notes.send(text));
            beforeTheWindow->release();
        }
        QTRY_VERIFY(caughtUp);
        QCOMPARE(notes.count(), 1);
        QVERIFY(notes.at(0).isLocal());
        QCOMPARE(notes.at(0).text, text);

        QTRY_COMPARE(server.connections[size_t(socket)]->texts.size(), 1);
        server.push(socket, ackFrame(QStringLiteral("srv-1")));
        QTRY_COMPARE(notes.indexOf(QStringLiteral("srv-1")), 0);
        QCOMPARE(notes.count(), 1);
        test::await(session.steps().drained());
        test::await(session.localStore().flush());
        QStringList stored;
        for (const ChatMessage& m : test::await(session.localStore().loadChatMessages(QStringLiteral("me"))))
            stored << m.id;
        QCOMPARE(stored, QStringList{QStringLiteral("srv-1")});
    }

    // An edit, a deletion and read marks that come live while the server's answer is on its way
    // stay in the window and the rows (also a mark for a message only the answer brings): the
    // answer, written before them, holds the older copies.
    // After a reconnect meanwhile what came live may be older than the answer: the answer is taken.
    void whatChangesWhileTheHistoryLoadsIsKept_data()
    {
        QTest::addColumn<bool>("reconnected");
        QTest::newRow("the same connection") << false;
        QTest::newRow("reconnected meanwhile") << true;
    }
    void whatChangesWhileTheHistoryLoadsIsKept()
    {
        QFETCH(bool, reconnected);
        RawWsServer server;
        server.holdHttp = true;
        QTemporaryDir dir;
        const QList<ChatMessage> history = storeNotes(dir.path(), server.address(), 20);
        Process p(dir.path(), server.address(), QStringLiteral("me"));
        Session& session = *p.session;
        session.connectSocket();
        QTRY_VERIFY(session.connection().isConnected());
        ChatHistory& notes = session.chat(QStringLiteral("me"));
        bool opened = false;
        openBehind(notes, opened);
        QTRY_VERIFY(server.httpRequest("/messages/history") >= 0);

        const LiveChanges live = changeLive(session, notes, history);
        // Read before this device stored it: the answer brings it.
        MessagesReadEvent unseen = live.read;
        unseen.messageIds = {noteId(20)};
        notes.receiveRead(unseen);
        test::await(session.steps().drained());
        test::await(session.localStore().flush());
        if (reconnected) {
            server.dropTcp(server.lastSocket());
            QTRY_VERIFY(!session.connection().isConnected());
        }

        QByteArray body = "[";
        for (const ChatMessage& m : history)
            body += (body.size() > 1 ? "," : "") + m.toJson();
        server.answerHttp(server.httpRequest("/messages/history"), body + "," + note(20).toJson() + "]");
        QTRY_VERIFY((server.answerHeldHttp("[]"), opened));
        test::await(session.steps().drained());
        test::await(session.localStore().flush());

        const StoredMessage nowEdited = storedOf(session, QStringLiteral("me"), noteId(3));
        const StoredMessage nowDeleted = storedOf(session, QStringLiteral("me"), noteId(4));
        const StoredMessage nowRead = storedOf(session, QStringLiteral("me"), noteId(2));
        // A deletion for everyone stays whatever the answer says.
        QVERIFY(nowDeleted.message.deletedAt.has_value());
        QVERIFY(!nowDeleted.text);
        QVERIFY(notes.at(notes.indexOf(noteId(4))).isDeleted());
        const StoredMessage nowArrived = storedOf(session, QStringLiteral("me"), noteId(20));
        if (reconnected) {
            QCOMPARE(nowEdited.message.content, history[3].content);
            QVERIFY(!nowRead.message.readAt);
            QVERIFY(!nowArrived.message.readAt);
            return;
        }
        QCOMPARE(nowArrived.message.readAt, live.read.readAt);
        QCOMPARE(nowEdited.message.content, live.edited.content);
        QCOMPARE(nowEdited.text, QStringLiteral("исправлено"));
        QCOMPARE(notes.at(notes.indexOf(noteId(3))).text, QStringLiteral("исправлено"));
        QCOMPARE(nowRead.message.readAt, live.read.readAt);
        QVERIFY(notes.at(notes.indexOf(noteId(2))).isRead());
        QCOMPARE(storedOf(session, QStringLiteral("me"), noteId(5)).text, noteText(5));
    }

    // The catch-up at start lays the history over the rows, and the first open on the same
    // connection reads those rows without asking again; an edit, a deletion and a read mark that
    // come between the two are in the opened window all the same. After a reconnect between them
    // something may have been missed, and the open asks again; so it does after a reconnect while
    // the catch-up's answer was on its way, and after an answer with an entry that does not read
    // (its stored copy stays, and may be stale). An answer cut at the kept maximum serves: the
    // next would be cut the same way. The chat opened again on the same connection reads its rows
    // again too, after the catch-up's answer or the one its first open asked for, with what came
    // meanwhile while no screen showed it; after a reconnect it asks.
    void oneLoadServesStartAndTheFirstOpen_data()
    {
        QTest::addColumn<Drop>("drop");
        QTest::addColumn<bool>("unreadable");
        QTest::addColumn<bool>("cut");
        QTest::addColumn<bool>("dropBetweenTheOpens");
        QTest::newRow("the same connection") << Drop::none << false << false << false;
        QTest::newRow("the catch-up begins as the socket connects") << Drop::beforeItIsUp << false << false << false;
        QTest::newRow("reconnected during the catch-up") << Drop::duringTheCatchUp << false << false << false;
        QTest::newRow("reconnected between") << Drop::between << false << false << false;
        QTest::newRow("an entry did not read") << Drop::none << true << false << false;
        QTest::newRow("the answer was cut") << Drop::none << false << true << false;
        QTest::newRow("reconnected between the opens") << Drop::none << false << false << true;
    }
    void oneLoadServesStartAndTheFirstOpen()
    {
        QFETCH(Drop, drop);
        QFETCH(bool, unreadable);
        QFETCH(bool, cut);
        QFETCH(bool, dropBetweenTheOpens);
        const bool askedAgain = (drop != Drop::none && drop != Drop::beforeItIsUp) || unreadable;
        FriendPair f;
        QVERIFY(startFriends(f, QStringLiteral("первое")));
        ChatHistory& annas = f.a->chat(f.boris.id);
        test::await(f.b->chat(f.anna.id).send(QStringLiteral("от Бориса")));
        QTRY_COMPARE(annas.count(), 2);
        const QString borisId = annas.at(1).message.id;
        test::closeSession(f.b);

        // Boris's message edited on another device of his, and three from Anna, while this
        // program of his is closed.
        QCOMPARE(server->request("PATCH", QStringLiteral("/messages/") + borisId, QJsonObject{{"content", "{\"v\":2}"}}, f.boris.token).status,
                 200);
        const QStringList away{QStringLiteral("второе"), QStringLiteral("третье"), QStringLiteral("четвёртое")};
        for (const QString& text : away)
            test::await(annas.send(text));
        QTRY_VERIFY(!annas.at(4).isLocal() && !annas.at(3).isLocal() && !annas.at(2).isLocal());
        QStringList ids;
        for (int i = 0; i < annas.count(); ++i)
            ids << annas.at(i).message.id;
        if (cut) {
            // Older than all of them, and more than a history keeps: the answer's oldest are cut.
            QCOMPARE(server->request("POST", QStringLiteral("/__test/old-history"),
                                     QJsonObject{{"sender_id", f.anna.id}, {"receiver_id", f.boris.id}, {"count", int(limits::kMaxHistoryMessages)}})
                         .status,
                     200);
        }

        f.b = test::makeSession(*f.root, f.boris);
        Session& b = *f.b;
        if (drop == Drop::duringTheCatchUp) {
            // The answer is written at once and arrives 1.5 s later.
            QCOMPARE(server->request("POST", QStringLiteral("/__test/fail-next"),
                                     QJsonObject{{"path", "/messages/history"}, {"method", "GET"}, {"delay_ms", 1500}})
                         .status,
                     200);
        }
        if (unreadable) {
            QJsonArray answer = server->request("GET", QStringLiteral("/messages/history?with=%1").arg(f.anna.id), {}, f.boris.token).array();
            answer.append(QJsonObject{{"id", "broken"}, {"sender_id", f.anna.id}});
            QCOMPARE(server->request("POST", QStringLiteral("/__test/fail-next"),
                                     QJsonObject{{"path", "/messages/history"}, {"method", "GET"}, {"answer", answer}})
                         .status,
                     200);
        }
        const int before = historyRequests();
        b.connectSocket();
        if (drop == Drop::beforeItIsUp)
            QVERIFY(!b.connection().isConnected());
        else
            QTRY_VERIFY(b.connection().isConnected());
        bool caughtUp = false;
        spawn([](ConversationList& list, QString peer, bool& done) -> QCoro::Task<> {
            co_await list.catchUp(peer);
            done = true;
        }(b.conversations(), f.anna.id, caughtUp));
        if (drop == Drop::duringTheCatchUp) {
            QTRY_COMPARE(historyRequests(), before + 1);
            QVERIFY(server->dropSockets());
            QTRY_VERIFY(!b.connection().isConnected());
        }
        QTRY_VERIFY_WITH_TIMEOUT(caughtUp, 20000);
        QCOMPARE(historyRequests(), before + 1);
        QCOMPARE(b.conversations().unreadCount(f.anna.id), 4);

        if (askedAgain && !unreadable)
            QVERIFY(reconnect(f, drop == Drop::between));
        test::await(annas.edit(ids[2], QStringLiteral("исправлено")));
        test::await(annas.deleteForEveryone(ids[3]));
        annas.setViewed(true);
        QTRY_VERIFY(storedOf(b, f.anna.id, borisId).message.readAt.has_value());
        QTRY_COMPARE(storedOf(b, f.anna.id, ids[2]).text, QStringLiteral("исправлено"));
        QTRY_VERIFY(storedOf(b, f.anna.id, ids[3]).message.deletedAt.has_value());
        QTRY_COMPARE(b.conversations().unreadCount(f.anna.id), 3);

        ChatHistory& boriss = b.chat(f.anna.id);
        test::await(boriss.open());
        QCOMPARE(historyRequests(), before + (askedAgain ? 2 : 1));
        // The window ends with them, after a page of the cut answer's older messages.
        const auto shownEnd = [&boriss](qsizetype n) {
            QStringList shown;
            for (int i = std::max(0, boriss.count() - int(n)); i < boriss.count(); ++i)
                shown << boriss.at(i).message.id;
            return shown;
        };
        QCOMPARE(boriss.count(), cut ? ChatHistory::kPageRows : int(ids.size()));
        QCOMPARE(shownEnd(ids.size()), ids);
        const int o = boriss.count() - int(ids.size());
        for (int i = 0; i < o; ++i)
            QVERIFY(boriss.at(i).isDeleted());
        QCOMPARE(boriss.at(o).text, QStringLiteral("первое"));
        // Not the text kept from the send: it was written over elsewhere.
        QCOMPARE(boriss.at(o + 1).text, chat_text::otherDevice);
        QVERIFY(boriss.at(o + 1).isRead());
        QCOMPARE(boriss.at(o + 2).text, QStringLiteral("исправлено"));
        QVERIFY(boriss.at(o + 3).isDeleted());
        QVERIFY(!boriss.at(o + 3).text);
        QCOMPARE(boriss.at(o + 4).text, away[2]);
        QCOMPARE(b.conversations().unreadCount(f.anna.id), 3);

        // Its screen shown, then closed; while none shows it, a new message of Anna's, her
        // edit and deletion, and her read mark of a new one of Boris's.
        boriss.setViewed(true);
        boriss.setViewed(false);
        const int beforeTheSecond = historyRequests();
        if (dropBetweenTheOpens)
            QVERIFY(reconnect(f, true));
        test::await(annas.send(QStringLiteral("пятое")));
        QTRY_VERIFY(!annas.at(annas.count() - 1).isLocal());
        const QString fifthId = annas.at(annas.count() - 1).message.id;
        test::await(annas.edit(ids[4], QStringLiteral("четвёртое, исправлено")));
        test::await(annas.deleteForEveryone(ids[0]));
        const int borisAgainAt = annas.count();
        test::await(boriss.send(QStringLiteral("снова от Бориса")));
        QTRY_COMPARE(annas.count(), borisAgainAt + 1);
        const QString borisAgainId = annas.at(borisAgainAt).message.id;
        QTRY_COMPARE(storedOf(b, f.anna.id, fifthId).text, QStringLiteral("пятое"));
        QTRY_COMPARE(storedOf(b, f.anna.id, ids[4]).text, QStringLiteral("четвёртое, исправлено"));
        QTRY_VERIFY(storedOf(b, f.anna.id, ids[0]).message.deletedAt.has_value());
        QTRY_VERIFY(storedOf(b, f.anna.id, borisAgainId).message.readAt.has_value());

        test::await(boriss.open());
        QCOMPARE(historyRequests(), beforeTheSecond + (dropBetweenTheOpens ? 1 : 0));
        ids << fifthId << borisAgainId;
        QCOMPARE(shownEnd(ids.size()), ids);
        const int p = boriss.count() - int(ids.size());
        QCOMPARE(p, cut ? ChatHistory::kPageRows - 5 : 0);
        QVERIFY(boriss.at(p).isDeleted());
        QVERIFY(!boriss.at(p).text);
        QCOMPARE(boriss.at(p + 2).text, QStringLiteral("исправлено"));
        QCOMPARE(boriss.at(p + 4).text, QStringLiteral("четвёртое, исправлено"));
        QCOMPARE(boriss.at(p + 5).text, QStringLiteral("пятое"));
        QCOMPARE(boriss.at(p + 6).text, QStringLiteral("снова от Бориса"));
        QVERIFY(boriss.at(p + 6).isRead());
        test::await(b.steps().drained());
        test::await(b.localStore().flush());
        QCOMPARE(test::await(b.localStore().chatMessageCount(f.anna.id)), qsizetype(cut ? limits::kMaxHistoryMessages + 2 : ids.size()));
    }

    // A text that did not open is not kept: the next open asks for the history again instead of
    // reading the rows, and that answer has the message opened anew (with the text a restored
    // vault brought back, here).
    void aMessageThatDidNotOpenIsAskedForAgain()
    {
        FriendPair f;
        QVERIFY(startFriends(f, QStringLiteral("первое")));
        ChatHistory& boriss = f.b->chat(f.anna.id);
        test::await(boriss.open());
        const int before = historyRequests();
        test::await(boriss.open());
        QCOMPARE(historyRequests(), before);

        // An envelope no session of Boris's opens.
        f.a->ws().sendMessage(1, QStringLiteral("{\"v\":1}"), f.boris.id);
        QTRY_COMPARE(boriss.count(), 2);
        QTRY_VERIFY(boriss.hasDecryptErrors());
        const QString id = boriss.at(1).message.id;
        test::await(f.b->crypto().cacheMessagePlaintext(id, QStringLiteral("восстановлено")));
        test::await(boriss.open());
        QCOMPARE(historyRequests(), before + 1);
        QCOMPARE(boriss.at(1).text, QStringLiteral("восстановлено"));
        QVERIFY(!boriss.hasDecryptErrors());
    }

    // The peer's read report can come right behind the ack, while the ack is still being checked
    // against the stores: the entry takes the mark with the server's id, in the window and the store.
    void aReadReportBehindTheAckIsKept()
    {
        RawWsServer server;
        QTemporaryDir dir;
        Process p(dir.path(), server.address(), QStringLiteral("me"));
        const std::shared_ptr<Session>& session = p.session;
        session->connectSocket();
        QTRY_VERIFY(session->connection().isConnected());
        const int socket = server.lastSocket();
        ChatHistory& notes = session->chat(QStringLiteral("me"));

        test::await(notes.send(QStringLiteral("прочитано сразу")));
        QTRY_COMPARE(server.connections[size_t(socket)]->texts.size(), 1);
        server.pushTogether(socket, {ackFrame(QStringLiteral("srv-1")),
                                     frame({{"type", "messages_read"}, {"reader_id", "me"},
                                            {"message_ids", QJsonArray{"srv-1"}},
                                            {"read_at", "2026-01-05T10:00:05Z"}})});
        QTRY_COMPARE(notes.indexOf(QStringLiteral("srv-1")), 0);
        QVERIFY(notes.at(0).isRead());
        test::await(session->steps().drained());
        test::await(session->localStore().flush());
        const QList<ChatMessage> stored = test::await(session->localStore().loadChatMessages(QStringLiteral("me")));
        QCOMPARE(stored.size(), 1);
        QVERIFY(stored.first().readAt.has_value());
    }

    // A stored history opens at its newest page; a message that arrives meanwhile stays last,
    // and every stored id belongs to this chat at once, also those the window does not hold.
    void aStoredHistoryOpensAtItsNewest()
    {
        RawWsServer silent;
        QTemporaryDir dir;
        const QList<ChatMessage> history = storeNotes(dir.path(), silent.address(), 300);
        Process p(dir.path(), silent.address(), QStringLiteral("me"));
        const std::shared_ptr<Session>& session = p.session;
        ChatHistory& notes = session->chat(QStringLiteral("me"));
        ChatMessage live = history.last();
        live.id = QStringLiteral("live-1");
        live.createdAt = IsoTime::nowUtc();
        // Once the newest page shows (not before it: a stored message changes the history, and
        // a page read before that is not shown).
        connect(&notes, &ChatHistory::reset, this, [&] {
            QMetaObject::invokeMethod(this, [&] { notes.receiveNew(live); }, Qt::QueuedConnection);
        });
        // The stored part; this server never answers the history request.
        spawn(notes.open());
        QTRY_COMPARE(notes.count(), ChatHistory::kPageRows + 1);
        QVERIFY(notes.atEnd());
        QVERIFY(!notes.atStart());
        for (int i = 0; i < ChatHistory::kPageRows; ++i) {
            QCOMPARE(notes.at(i).message.id, noteId(300 - ChatHistory::kPageRows + i));
            QCOMPARE(notes.at(i).text, noteText(300 - ChatHistory::kPageRows + i));
        }
        QCOMPARE(notes.at(ChatHistory::kPageRows).message.id, QStringLiteral("live-1"));

        // The oldest stored id is this chat's: another chat refuses a message under it.
        test::await(session->steps().drained());
        QCOMPARE(notes.indexOf(noteId(0)), -1);
        ChatMessage stolen = history.first();
        stolen.senderId = QStringLiteral("mallory");
        ChatHistory& theirs = session->chat(QStringLiteral("mallory"));
        theirs.receiveNew(stolen);
        QCOMPARE(theirs.count(), 0);
    }

    // A chat whose 1,200 messages all came while the user was away: the window's newest texts
    // reach it before the runs in front of them are opened, every text is the peer's, and the
    // session opens the peer's next message afterwards.
    void theNewestOfAChatFilledWhileAwayOpenFirst()
    {
        const TestUser me = newUser(), peer = newUser();
        QVERIFY(server->makeFriends(me, peer));
        QTemporaryDir mine, theirs;
        {
            Process away(mine.path(), server->address(), me);
            test::await(away.session->crypto().ensureKeysPublished());
        }
        Process sender(theirs.path(), server->address(), peer);
        sender.session->connectSocket();
        QTRY_VERIFY(sender.session->connection().isConnected());
        ChatHistory& out = sender.session->chat(me.id);
        const int count = 1200;
        const auto textOf = [](int i) { return QStringLiteral("пока тебя не было, %1").arg(i); };
        QString last;
        for (int i = 0; i < count; ++i) {
            last = test::await(out.send(textOf(i)));
            if (i % 200 == 199)
                QVERIFY(QTest::qWaitFor([&] { return out.indexOf(last) < 0; }, 30000));
        }
        QVERIFY(QTest::qWaitFor([&] { return out.indexOf(last) < 0; }, 30000));

        Process back(mine.path(), server->address(), me);
        ChatHistory& chat = back.session->chat(peer.id);
        // The window's newest twenty have their texts before the last run is opened in order.
        CryptoService& crypto = back.session->crypto();
        qint64 savesAtNewest = -1;
        connect(&chat, &ChatHistory::changed, this, [&](int) {
            if (savesAtNewest >= 0 || chat.count() < 20)
                return;
            for (int row = chat.count() - 20; row < chat.count(); ++row)
                if (chat.at(row).text != textOf(count - chat.count() + row))
                    return;
            savesAtNewest = crypto.sessionIo().saves;
        });
        test::await(chat.open());
        QVERIFY(savesAtNewest >= 0);
        QVERIFY2(savesAtNewest < crypto.sessionIo().saves,
                 qPrintable(QStringLiteral("%1 of %2").arg(savesAtNewest).arg(crypto.sessionIo().saves)));
        QVERIFY(chat.atEnd());
        QCOMPARE(chat.count(), ChatHistory::kPageRows);
        for (int row = 0; row < chat.count(); ++row)
            QCOMPARE(chat.at(row).text, textOf(count - chat.count() + row));
        const QList<StoredMessage> stored = test::await(back.session->localStore().loadChat(peer.id));
        QCOMPARE(stored.size(), count);
        for (int i = 0; i < count; ++i)
            QCOMPARE(stored[i].text, textOf(i));

        back.session->connectSocket();
        QTRY_VERIFY(back.session->connection().isConnected());
        test::await(out.send(QStringLiteral("я вернулся?")));
        QTRY_VERIFY_WITH_TIMEOUT(chat.count() > 0 && chat.at(chat.count() - 1).text == QStringLiteral("я вернулся?"), 10000);
    }

    // Scrolling up reads a page at a time in front; past the window's size the newest go, and
    // scrolling down brings them back.
    void theWindowMovesAPageAtATime()
    {
        RawWsServer silent;
        QTemporaryDir dir;
        const int total = 1500;
        storeNotes(dir.path(), silent.address(), total);
        Process p(dir.path(), silent.address(), QStringLiteral("me"));
        ChatHistory& notes = p.session->chat(QStringLiteral("me"));
        spawn(notes.open());
        QTRY_VERIFY(!notes.isLoading());
        QCOMPARE(notes.count(), ChatHistory::kPageRows);
        QVERIFY(consecutiveNotes(notes));
        while (!notes.atStart()) {
            const QString first = notes.at(0).message.id;
            notes.loadOlder();
            QTRY_VERIFY(notes.at(0).message.id != first || notes.atStart());
            QVERIFY(notes.count() <= ChatHistory::kWindowRows);
            QVERIFY(consecutiveNotes(notes));
        }
        QCOMPARE(notes.at(0).message.id, noteId(0));
        QCOMPARE(notes.count(), ChatHistory::kWindowRows);
        QVERIFY(!notes.atEnd());
        while (!notes.atEnd()) {
            const QString last = notes.at(notes.count() - 1).message.id;
            notes.loadNewer();
            QTRY_VERIFY(notes.at(notes.count() - 1).message.id != last || notes.atEnd());
            QVERIFY(notes.count() <= ChatHistory::kWindowRows);
            QVERIFY(consecutiveNotes(notes));
        }
        QCOMPARE(notes.at(notes.count() - 1).message.id, noteId(total - 1));
        QVERIFY(!notes.atStart());
    }

    // A search hit far back is found in the store and the window goes there; a message that
    // comes meanwhile is stored, and is there when the window returns to the newest.
    void aSearchHitFarBackIsShown()
    {
        RawWsServer silent;
        QTemporaryDir dir;
        const QList<ChatMessage> history = storeNotes(dir.path(), silent.address(), 1500);
        Process p(dir.path(), silent.address(), QStringLiteral("me"));
        ChatHistory& notes = p.session->chat(QStringLiteral("me"));
        spawn(notes.open());
        QTRY_VERIFY(!notes.isLoading());
        const QStringList hits = test::await(notes.search(QStringLiteral(" РЕДКОЕ ")));
        QCOMPARE(hits, QStringList{noteId(7)});
        QCOMPARE(notes.indexOf(noteId(7)), -1);
        QVERIFY(test::await(notes.showAround(noteId(7))));
        QVERIFY(notes.indexOf(noteId(7)) >= 0);
        QVERIFY(notes.atStart());
        QVERIFY(!notes.atEnd());
        QVERIFY(consecutiveNotes(notes));
        QVERIFY(!test::await(notes.showAround(QStringLiteral("no-such-message"))));

        ChatMessage live = history.last();
        live.id = QStringLiteral("live-1");
        live.createdAt = IsoTime::nowUtc();
        notes.receiveNew(live);
        QCOMPARE(notes.indexOf(QStringLiteral("live-1")), -1);
        test::await(notes.showNewest());
        QVERIFY(notes.atEnd());
        QCOMPARE(notes.at(notes.count() - 1).message.id, QStringLiteral("live-1"));
        QCOMPARE(notes.at(notes.count() - 2).message.id, noteId(1499));
    }

    // A send that lands while the window jumps to a message near the chat's end is in the window
    // once the jump is over: the rows read for the jump did not hold it yet.
    void aSendDuringAJumpStays()
    {
        RawWsServer silent;
        QTemporaryDir dir;
        storeNotes(dir.path(), silent.address(), 200);
        Process p(dir.path(), silent.address(), QStringLiteral("me"));
        ChatHistory& notes = p.session->chat(QStringLiteral("me"));
        spawn(notes.open());
        QTRY_VERIFY(!notes.isLoading());
        QCOMPARE(notes.indexOf(noteId(79)), -1);  // the read around it reaches the newest
        bool jumped = false;
        QString local;
        {
            WorkerHold hold(p.session->localStore());
            QTRY_VERIFY(hold.reached());
            spawn([](ChatHistory& h, bool& done) -> QCoro::Task<> {
                co_await h.showAround(noteId(79));
                done = true;
            }(notes, jumped));
            local = test::await(notes.send(QStringLiteral("во время перехода")));
        }
        QTRY_VERIFY(jumped);
        QVERIFY(notes.indexOf(noteId(79)) >= 0);
        QTRY_VERIFY(notes.atEnd());
        QCOMPARE(notes.at(notes.count() - 1).message.id, local);
        QCOMPARE(notes.at(notes.count() - 2).message.id, noteId(199));
    }

    // An edit, a deletion and a read mark for messages the window does not hold reach the
    // store; an edit or a deletion naming the other side of the chat as the author does not.
    void eventsOutsideTheWindowReachTheStore()
    {
        RawWsServer silent;
        QTemporaryDir dir;
        const QList<ChatMessage> history = storeNotes(dir.path(), silent.address(), 600);
        QList<ChatMessage> theirs;
        {
            Process writer(dir.path(), silent.address(), QStringLiteral("me"));
            for (int i = 0; i < 300; ++i) {
                ChatMessage m = note(i);
                m.id = QStringLiteral("t-%1").arg(i);
                m.senderId = QStringLiteral("mallory");
                theirs.append(m);
            }
            test::await(writer.session->localStore().saveChatHistory(QStringLiteral("mallory"), theirs,
                                                                      {{QStringLiteral("t-3"), QStringLiteral("их текст")}}));
            test::await(writer.session->localStore().flush());
        }
        Process p(dir.path(), silent.address(), QStringLiteral("me"));
        Session& session = *p.session;
        ChatHistory& notes = session.chat(QStringLiteral("me"));
        ChatHistory& mallory = session.chat(QStringLiteral("mallory"));
        spawn(notes.open());
        spawn(mallory.open());
        QTRY_VERIFY(!notes.isLoading() && !mallory.isLoading());
        test::await(session.crypto().cacheMessagePlaintext(noteId(4), noteText(4)));

        const LiveChanges live = changeLive(session, notes, history);
        ChatMessage forged = theirs[3];
        forged.senderId = QStringLiteral("me");
        forged.receiverId = QStringLiteral("mallory");
        forged.content = QStringLiteral("{\"v\":9}");
        forged.editedAt = IsoTime::nowUtc();
        mallory.receiveEdit(forged);
        forged.content.clear();
        forged.deletedAt = IsoTime::nowUtc();
        mallory.receiveDelete(forged);
        test::await(session.steps().drained());
        test::await(session.localStore().flush());

        for (const QString& id : {noteId(2), noteId(3), noteId(4)})
            QCOMPARE(notes.indexOf(id), -1);
        QCOMPARE(storedOf(session, QStringLiteral("me"), noteId(2)).message.readAt, live.read.readAt);
        const StoredMessage nowEdited = storedOf(session, QStringLiteral("me"), noteId(3));
        QCOMPARE(nowEdited.message.content, live.edited.content);
        QCOMPARE(nowEdited.text, QStringLiteral("исправлено"));
        const StoredMessage nowDeleted = storedOf(session, QStringLiteral("me"), noteId(4));
        QVERIFY(nowDeleted.message.deletedAt.has_value());
        QVERIFY(!nowDeleted.text);
        QVERIFY(!test::await(session.crypto().getMessagePlaintext(noteId(4))));
        const StoredMessage untouched = storedOf(session, QStringLiteral("mallory"), QStringLiteral("t-3"));
        QCOMPARE(untouched.message.content, theirs[3].content);
        QVERIFY(!untouched.message.deletedAt);
        QCOMPARE(untouched.text, QStringLiteral("их текст"));
    }

    // The server's answer lays its copy over the stored rows: a read mark, a deletion and an
    // edit of messages far back reach their rows (the edit opened anew), the rest keep their
    // texts, and a message the store lacks joins the window at the end.
    void theServersAnswerChangesRowsOutsideTheWindow()
    {
        StandInServer server;
        QTemporaryDir dir;
        QList<ChatMessage> history = storeNotes(dir.path(), server.address(), 600);
        Process p(dir.path(), server.address(), QStringLiteral("me"));
        Session& session = *p.session;
        const auto envelope = [&](const QString& text) {
            return test::await(session.crypto().encryptForPeer(QStringLiteral("me"), text));
        };
        history[5].readAt = IsoTime(1800000000000000LL, true);
        history[6].content.clear();
        history[6].deletedAt = IsoTime(1800000060000000LL, true);
        history[7].content = envelope(QStringLiteral("новый текст"));
        history[7].editedAt = IsoTime::nowUtc();
        ChatMessage newest = note(600);
        newest.content = envelope(QStringLiteral("последнее"));
        history.append(newest);
        QByteArray body = "[";
        for (const ChatMessage& m : std::as_const(history))
            body += (body.size() > 1 ? "," : "") + m.toJson();
        server.answer(QStringLiteral("/messages/history"), body + "]");
        server.answer(QStringLiteral("/messages/reactions"), "[]");

        ChatHistory& notes = session.chat(QStringLiteral("me"));
        test::await(notes.open());
        QVERIFY(notes.atEnd());
        QCOMPARE(notes.at(notes.count() - 1).message.id, noteId(600));
        QCOMPARE(notes.at(notes.count() - 1).text, QStringLiteral("последнее"));
        test::await(session.steps().drained());
        test::await(session.localStore().flush());
        for (const QString& id : {noteId(5), noteId(6), noteId(7)})
            QCOMPARE(notes.indexOf(id), -1);
        QCOMPARE(storedOf(session, QStringLiteral("me"), noteId(5)).message.readAt, history[5].readAt);
        QCOMPARE(storedOf(session, QStringLiteral("me"), noteId(5)).text, noteText(5));
        QVERIFY(storedOf(session, QStringLiteral("me"), noteId(6)).message.deletedAt.has_value());
        QVERIFY(!storedOf(session, QStringLiteral("me"), noteId(6)).text);
        QCOMPARE(storedOf(session, QStringLiteral("me"), noteId(7)).text, QStringLiteral("новый текст"));
        QCOMPARE(storedOf(session, QStringLiteral("me"), noteId(8)).text, noteText(8));
        QCOMPARE(test::await(session.localStore().chatMessageCount(QStringLiteral("me"))), 601);
    }

    // The peer's messages reported read reach their rows with the mark, also when the chat is
    // looked at while it opens (then once their texts are written).
    void reportedMarksReachTheRows_data()
    {
        QTest::addColumn<bool>("viewedWhileOpening");
        QTest::newRow("viewed after the open") << false;
        QTest::newRow("viewed while it opens") << true;
    }
    void reportedMarksReachTheRows()
    {
        QFETCH(bool, viewedWhileOpening);
        StandInServer server;
        QTemporaryDir dir;
        QByteArray body = "[";
        for (int i = 0; i < 3; ++i) {
            ChatMessage m = note(i);
            m.id = QStringLiteral("t-%1").arg(i);
            m.senderId = QStringLiteral("mallory");
            body += (i ? "," : "") + m.toJson();
        }
        server.answer(QStringLiteral("/messages/history"), body + "]");
        server.answer(QStringLiteral("/messages/reactions"), "[]");
        Process p(dir.path(), server.address(), QStringLiteral("me"));
        Session& session = *p.session;
        ChatHistory& mallory = session.chat(QStringLiteral("mallory"));
        if (viewedWhileOpening)
            mallory.setViewed(true);
        test::await(mallory.open());
        if (!viewedWhileOpening)
            mallory.setViewed(true);
        test::await(session.steps().drained());
        for (int i = 0; i < 3; ++i)
            QVERIFY(storedOf(session, QStringLiteral("mallory"), QStringLiteral("t-%1").arg(i)).message.readAt.has_value());
    }

    // An ack naming a stored message the window does not hold is refused like any other.
    void anAckReusingAnIdOutsideTheWindowIsRefused()
    {
        RawWsServer hostile;
        QTemporaryDir dir;
        storeNotes(dir.path(), hostile.address(), 600);
        Process p(dir.path(), hostile.address(), QStringLiteral("me"));
        Session& session = *p.session;
        session.connectSocket();
        QTRY_VERIFY(session.connection().isConnected());
        ChatHistory& notes = session.chat(QStringLiteral("me"));
        spawn(notes.open());
        QTRY_VERIFY(!notes.isLoading());
        QCOMPARE(notes.indexOf(noteId(0)), -1);
        const QString local = test::await(notes.send(QStringLiteral("тайна")));
        const int socket = hostile.lastSocket();
        QVERIFY(socket >= 0);
        QTRY_COMPARE(hostile.connections[size_t(socket)]->texts.size(), 1);
        hostile.push(socket, ackFrame(noteId(0)));
        QTRY_COMPARE(notes.at(notes.indexOf(local)).state, ChatEntry::State::failed);
        test::await(session.steps().drained());
        test::await(session.localStore().flush());
        QCOMPARE(storedOf(session, QStringLiteral("me"), noteId(0)).text, noteText(0));
        QCOMPARE(storedOf(session, QStringLiteral("me"), local).text, QStringLiteral("тайна"));
    }

    // Local ids stand for messages until their acks: never two alike, also within one microsecond.
    void localIdsNeverRepeat()
    {
        QSet<QString> seen;
        for (int i = 0; i < 20000; ++i) {
            const QString id = newLocalMessageId();
            QVERIFY(id.startsWith(QLatin1String("local-")));
            QVERIFY2(!seen.contains(id), qPrintable(id));
            seen.insert(id);
        }
    }

    // The live message and a history load may ask for the same message at once: it is opened
    // once (a ratchet message opens only once) and both get its text.
    void aMessageIsDecryptedOnce()
    {
        const TestUser anna = newUser(), boris = newUser();
        QVERIFY(server->makeFriends(anna, boris));
        QTemporaryDir dir;
        auto root = test::makeRoot(dir.path(), server->address());
        auto a = test::makeSession(*root, anna);
        auto b = test::makeSession(*root, boris);
        b->setChatRouting(false);
        test::await(b->crypto().ensureKeysPublished());
        const QString envelope = test::await(a->crypto().encryptForPeer(boris.id, QStringLiteral("однажды")));
        auto first = b->crypto().openMessage(QStringLiteral("m-1"), anna.id, envelope, false);
        auto second = b->crypto().openMessage(QStringLiteral("m-1"), anna.id, envelope, false);
        QCOMPARE(test::await(std::move(first)), QStringLiteral("однажды"));
        QCOMPARE(test::await(std::move(second)), QStringLiteral("однажды"));
        test::closeSession(a);
        test::closeSession(b);
        test::closeRoot(root);
    }

    // The server tells both ends of an edit, and its event may come after its answer to the
    // author: the author's text stays the edited one, and an edit made on another device of
    // the author shows as such, never as an empty message.
    void anOwnEditKeepsItsTextWhenItsEventComesLate()
    {
        FriendPair f;
        QVERIFY(startFriends(f, QStringLiteral("черновик")));
        ChatHistory& annas = f.a->chat(f.boris.id);
        ChatHistory& boriss = f.b->chat(f.anna.id);
        const QString id = f.firstId;
        const std::shared_ptr<Session>& a = f.a;

        QSignalSpy editEvents(&a->ws(), &WsClient::editedMessages);
        test::await(annas.edit(id, QStringLiteral("чистовик")));
        QTRY_COMPARE(boriss.at(0).text, QStringLiteral("чистовик"));
        // The event to the author has come too, in whatever order, and has been handled.
        QTRY_COMPARE(editEvents.size(), 1);
        test::await(a->steps().drained());
        QCOMPARE(annas.at(0).text, QStringLiteral("чистовик"));
        ChatMessage late = annas.at(0).message;
        annas.receiveEdit(late);
        test::await(a->steps().drained());
        QCOMPARE(annas.at(0).text, QStringLiteral("чистовик"));

        // Edited elsewhere: an envelope this device did not write.
        late.content = test::await(a->crypto().encryptForPeer(f.boris.id, QStringLiteral("с телефона")));
        late.editedAt = IsoTime::nowUtc();
        annas.receiveEdit(late);
        QTRY_COMPARE(annas.at(0).text, chat_text::otherDevice);
    }

    // A message stored with the substitute text opens with its real one once the crypto store
    // has it (as after a vault restore): the history's answer asks for it again.
    void aSubstituteGivesWayToARestoredText()
    {
        const TestUser anna = newUser(), boris = newUser();
        QVERIFY(server->makeFriends(anna, boris));
        QTemporaryDir dir;
        auto root = test::makeRoot(dir.path(), server->address());
        auto a = test::makeSession(*root, anna);
        auto b = test::makeSession(*root, boris);
        b->setChatRouting(false);
        test::await(b->crypto().ensureKeysPublished());
        a->connectSocket();
        QTRY_VERIFY(a->connection().isConnected());
        ChatHistory& annas = a->chat(boris.id);
        test::await(annas.send(QStringLiteral("вернётся")));
        QTRY_VERIFY(!annas.at(0).isLocal());
        ChatMessage stored = annas.at(0).message;
        const QString substitute = chat_text::decryptErrorPrefix + QStringLiteral(" нет ключа");
        test::await(b->localStore().saveChatHistory(anna.id, {stored}, {{stored.id, substitute}}));
        test::await(b->localStore().flush());
        test::await(b->crypto().cacheMessagePlaintext(stored.id, QStringLiteral("вернётся")));
        b->setChatRouting(true);
        ChatHistory& boriss = b->chat(anna.id);
        test::await(boriss.open());
        QCOMPARE(boriss.count(), 1);
        QCOMPARE(boriss.at(0).text, QStringLiteral("вернётся"));
        test::closeSession(a);
        test::closeSession(b);
        test::closeRoot(root);
    }

    // Deleted for everyone: the text leaves the history, the local store, its search and the
    // crypto store, on both sides.
    void deletionTakesTheTextEverywhere()
    {
        FriendPair f;
        QVERIFY(startFriends(f, QStringLiteral("тайное слово")));
        ChatHistory& annas = f.a->chat(f.boris.id);
        ChatHistory& boriss = f.b->chat(f.anna.id);
        const QString id = f.firstId;
        const std::shared_ptr<Session>& a = f.a;
        const std::shared_ptr<Session>& b = f.b;

        test::await(annas.deleteForEveryone(id));
        QVERIFY(annas.at(0).isDeleted());
        QTRY_VERIFY(boriss.at(0).isDeleted());
        for (Session* s : {a.get(), b.get()}) {
            ChatHistory& chat = s->chat(s == a.get() ? f.boris.id : f.anna.id);
            QVERIFY(!chat.at(0).text);
            test::await(s->steps().drained());
            test::await(s->localStore().flush());
            QVERIFY(!test::await(s->localStore().loadChatPlaintexts(chat.peerId())).contains(id));
            QVERIFY(test::await(s->localStore().searchAllMessages(QStringLiteral("тайное"))).isEmpty());
            QVERIFY(!test::await(s->crypto().getMessagePlaintext(id)));
        }
    }
};

QTEST_GUILESS_MAIN(TestChatHistory)
#include "tst_chat_history.moc"
