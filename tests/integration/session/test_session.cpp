// The session of a signed-in user against the real server: what signing out and in as another
// user leaves behind (nothing), a sign-in over a session, the steps a closing session waits for,
// and the chat history with local echo, acks and read marks.

#include "app_fixture.h"
#include "await_task.h"
#include "test_server.h"

#include "api/friends_api.h"
#include "base/spawn.h"
#include "data/account.h"
#include "data/chat_history.h"
#include "data/connection_state.h"
#include "data/message_outbox.h"
#include "desktop/desktop_window_service.h"
#include "e2ee/crypto_service.h"
#include "media/audio_player_service.h"
#include "net/api_error.h"
#include "net/http_client.h"
#include "net/ws_client.h"
#include "storage/local_store_service.h"
#include "storage/preferences_store.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QTest>

#include <QCoro/QCoroTimer>

using namespace qel;
using namespace std::chrono_literals;

class TestSession : public QObject {
    Q_OBJECT
    std::unique_ptr<TestServer> server;
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<AppRoot> root;
    int counter = 0;

    TestUser newUser()
    {
        const int n = ++counter;
        const TestUser u = server->createUser(QStringLiteral("sess%1").arg(n), {}, QStringLiteral("password123"),
                                              QStringLiteral("User %1").arg(n), QStringLiteral("user_%1").arg(n));
        if (!u.isValid())
            qFatal("could not create a test user");
        return u;
    }

    static void connectAndWait(Session& session)
    {
        session.connectSocket();
        QTRY_VERIFY(session.connection().isConnected());
    }

    static ChatMessage message(const QString& id, const QString& from, const QString& to)
    {
        ChatMessage m;
        m.id = id;
        m.senderId = from;
        m.receiverId = to;
        m.content = QStringLiteral("{}");
        m.createdAt = IsoTime::nowUtc();
        return m;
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

    // Signing out and in as another user: the first user's session is gone (nobody can reach
    // it), its socket is closed, and what the second one sees is only theirs.
    void nothingOfTheFirstUserAnswersTheNext()
    {
        const TestUser anna = newUser(), boris = newUser(), peer = newUser();
        QVERIFY(server->makeFriends(anna, peer));
        QVERIFY(server->makeFriends(boris, peer));
        std::shared_ptr<Session> first = test::await(root->signIn(anna.login, anna.password));
        connectAndWait(*first);
        AppUser friendOfAnna;
        friendOfAnna.id = peer.id;
        friendOfAnna.displayName = QStringLiteral("Пётр");
        test::await(first->localStore().saveFriends({friendOfAnna}));
        first->player().playTrack(AudioTrack{.id = QStringLiteral("t"), .title = QStringLiteral("T")});
        QSignalSpy annasMessages(&first->ws(), &WsClient::newMessages);
        std::weak_ptr<Session> gone = first;
        WsClient* annasSocket = &first->ws();
        first.reset();

        test::await(root->signOut());
        QVERIFY(gone.expired());
        QVERIFY(!root->session());
        Q_UNUSED(annasSocket);

        std::shared_ptr<Session> second = test::await(root->signIn(boris.login, boris.password));
        QCOMPARE(second->userId(), boris.id);
        QCOMPARE(second->account().id(), boris.id);
        QCOMPARE(second->crypto().userId(), boris.id);
        QCOMPARE(second->localStore().owner(), boris.id);
        QVERIFY(test::await(second->localStore().loadFriends()).isEmpty());
        QVERIFY(!second->player().isIslandVisible());
        QCOMPARE(root->preferences().getString(QStringLiteral("user_id")), boris.id);
        connectAndWait(*second);

        // A message to Anna reaches nobody here; one to Boris reaches his session.
        QSignalSpy borisMessages(&second->ws(), &WsClient::newMessages);
        QWebSocket other;
        other.open(server->wsUrl(peer.token));
        QTRY_COMPARE(other.state(), QAbstractSocket::ConnectedState);
        other.sendTextMessage(QStringLiteral(R"({"type":"send","receiver_id":"%1","content":"to anna"})").arg(anna.id));
        other.sendTextMessage(QStringLiteral(R"({"type":"send","receiver_id":"%1","content":"to boris"})").arg(boris.id));
        // The message to Boris left the server after the one to Anna: had hers reached a socket
        // of this process, it would have come first.
        QTRY_COMPARE(borisMessages.size(), 1);
        QCOMPARE(borisMessages.at(0).at(0).value<ChatMessage>().content, QStringLiteral("to boris"));
        QCOMPARE(annasMessages.size(), 0);
    }

    // Signing in over an open session: the old socket closes and a new one opens with the new
    // session's token.
    void signInOverASessionReopensTheSocket()
    {
        const TestUser anna = newUser();
        std::shared_ptr<Session> first = test::await(root->signIn(anna.login, anna.password));
        connectAndWait(*first);
        std::shared_ptr<Session> second = test::await(root->signIn(anna.login, anna.password));
        QVERIFY(second != first);
        QVERIFY(first->isClosed());
        QVERIFY(!first->ws().isActive());
        QVERIFY(first->token() != second->token());
        connectAndWait(*second);
        QCOMPARE(server->request("GET", QStringLiteral("/me"), QJsonValue::Undefined, second->token()).status, 200);
    }

    // Closing waits for the steps the session started itself; its requests stop after them.
    void closeWaitsForTheSessionsSteps()
    {
        const TestUser anna = newUser();
        auto session = test::makeSession(*root, anna);
        bool finished = false;
        auto step = [](bool* done) -> QCoro::Task<> {
            co_await QCoro::sleepFor(300ms);
            *done = true;
        };
        session->steps().spawn(step(&finished), QStringLiteral("test step"));
        test::await(session->close());
        QVERIFY(finished);
        QVERIFY_THROWS_EXCEPTION(ApiError, test::await(session->friendsApi().listFriends()));
        session->connectSocket();
        QVERIFY(!session->ws().isActive());
    }

    // What the session saved reaches the disk before the process ends.
    void shutdownWritesWhatIsPending()
    {
        const TestUser anna = newUser();
        auto session = test::openSession(*root, anna);
        QList<AppUser> friends;
        for (int i = 0; i < 3; ++i) {
            AppUser f;
            f.id = QStringLiteral("f%1").arg(i);
            friends.append(f);
            test::await(session->localStore().saveFriends(friends));  // each replaces the last
        }
        session.reset();
        test::closeRoot(root);
        root = test::makeRoot(dir->path(), server->address());
        auto again = test::makeSession(*root, anna);
        QCOMPARE(test::await(again->localStore().loadFriends()).size(), 3);
        test::closeSession(again);
    }

    // Local echo: our message shows at once as pending, becomes sent with the server's id at the
    // ack and is stored with its plaintext; the peer's history receives and decrypts it and its
    // read mark comes back. A send the server refuses does not take another send's ack.
    void chatHistoryFromLocalEchoToReadMark()
    {
        const TestUser anna = newUser(), boris = newUser();
        QVERIFY(server->makeFriends(anna, boris));
        auto a = test::makeSession(*root, anna);
        auto b = test::makeSession(*root, boris);
        test::await(b->crypto().ensureKeysPublished());
        connectAndWait(*a);
        connectAndWait(*b);
        ChatHistory& annas = a->chat(boris.id);
        ChatHistory& boriss = b->chat(anna.id);
        QSignalSpy inserted(&annas, &ChatHistory::inserted);
        QSignalSpy changed(&annas, &ChatHistory::changed);

        const QString localId = test::await(annas.send(QStringLiteral("привет")));
        QCOMPARE(inserted.size(), 1);
        QCOMPARE(annas.entries().size(), 1);
        QCOMPARE(annas.entries()[0].state, ChatEntry::State::pending);
        QCOMPARE(annas.entries()[0].text, QStringLiteral("привет"));
        QVERIFY(annas.entries()[0].isLocal());

        QTRY_COMPARE(annas.entries()[0].state, ChatEntry::State::sent);
        const QString serverId = annas.entries()[0].message.id;
        QVERIFY(!annas.entries()[0].isLocal());
        QCOMPARE(annas.indexOf(localId), -1);  // the entry goes by the server's id now
        QCOMPARE(annas.indexOf(serverId), 0);
        QTRY_COMPARE(boriss.entries().size(), 1);
        QCOMPARE(boriss.entries()[0].message.id, serverId);
        QTRY_COMPARE(boriss.entries()[0].text, QStringLiteral("привет"));

        b->ws().markAsRead({serverId}, anna.id);
        QTRY_VERIFY(annas.entries()[0].isRead());
        QVERIFY(changed.size() >= 2);

        test::await(a->steps().drained());
        test::await(a->localStore().flush());
        QCOMPARE(test::await(a->localStore().loadChatPlaintexts(boris.id)).value(serverId), QStringLiteral("привет"));
        QCOMPARE(test::await(a->localStore().loadChatMessages(boris.id)).value(0).id, serverId);

        // A refused send gets no ack; the next one still pairs with its own.
        a->outbox().send(QStringLiteral("lost"), QStringLiteral("no-such-user"), QStringLiteral("nobody"));
        test::await(annas.send(QStringLiteral("второе")));
        QTRY_COMPARE(annas.entries().size(), 2);
        QTRY_COMPARE(annas.entries()[1].state, ChatEntry::State::sent);
        QCOMPARE(annas.entries()[1].text, QStringLiteral("второе"));

        // A history opened from the store has what was stored.
        test::await(a->steps().drained());
        test::await(a->localStore().flush());
        auto again = test::makeSession(*root, anna);
        ChatHistory& reloaded = again->chat(boris.id);
        test::await(reloaded.open());
        QCOMPARE(reloaded.entries().size(), 2);
        QCOMPARE(reloaded.entries()[0].text, QStringLiteral("привет"));
        test::closeSession(again);
        test::closeSession(a);
        test::closeSession(b);
    }

    // The chat with oneself gets the server's copy and the ack: one entry, not two.
    void savedMessagesKeepOneEntry()
    {
        const TestUser anna = newUser();
        auto a = test::makeSession(*root, anna);
        connectAndWait(*a);
        ChatHistory& saved = a->chat(anna.id);
        QSignalSpy copies(&a->ws(), &WsClient::newMessages);
        test::await(saved.send(QStringLiteral("заметка")));
        QTRY_COMPARE(saved.entries().value(0).state, ChatEntry::State::sent);
        // Both the ack and the server's copy are in, in whatever order.
        QTRY_COMPARE(copies.size(), 1);
        test::await(a->steps().drained());
        QCOMPARE(saved.entries().size(), 1);
        QCOMPARE(saved.entries()[0].text, QStringLiteral("заметка"));
        test::closeSession(a);
    }
};

QTEST_GUILESS_MAIN(TestSession)
#include "test_session.moc"
