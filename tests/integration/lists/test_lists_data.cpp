// The session's lists against the real server with three users: friend requests seen live on
// both sides, the conversation list that keeps what it had when a load fails, bad list entries,
// channels and groups with invite codes, live posts, the read-only channel, the pinned post and
// the unread counts.

#include "app_fixture.h"
#include "await_task.h"
#include "data/open_chat.h"
#include "test_server.h"

#include "base/log_service.h"
#include "base/spawn.h"
#include "data/channel_feed.h"
#include "data/channels.h"
#include "data/chat_history.h"
#include "data/connection_state.h"
#include "data/conversation_list.h"
#include "data/friends.h"
#include "desktop/notification_service.h"
#include "net/api_error.h"
#include "net/ws_client.h"
#include "storage/local_store_service.h"
#include "storage/preferences_store.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QTest>

#include <algorithm>

using namespace qel;

namespace {

AppUser userRecord(const QString& id, const QString& name)
{
    AppUser u;
    u.id = id;
    u.displayName = name;
    return u;
}

ChannelInfo channelRecord(const QString& id, const QString& name)
{
    ChannelInfo c;
    c.id = id;
    c.creatorId = QStringLiteral("someone");
    c.name = name;
    c.createdAt = IsoTime::nowUtc();
    return c;
}

QStringList ids(const QList<AppUser>& users)
{
    QStringList out;
    for (const AppUser& u : users)
        out << u.id;
    return out;
}

QStringList requestUsers(const QList<FriendRequestInfo>& requests)
{
    QStringList out;
    for (const FriendRequestInfo& r : requests)
        out << r.user.id;
    return out;
}

}  // namespace

class TestListsData : public QObject {
    Q_OBJECT
    std::unique_ptr<TestServer> server;
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<AppRoot> root;
    std::vector<std::shared_ptr<Session>> sessions;
    int counter = 0;

    TestUser newUser(const QString& name)
    {
        const int n = ++counter;
        const TestUser u = server->createUser(QStringLiteral("lists%1").arg(n), {}, QStringLiteral("password123"), name,
                                              QStringLiteral("%1_%2").arg(name.toLower()).arg(n));
        if (!u.isValid())
            qFatal("could not create a test user");
        return u;
    }

    Session& sessionOf(const TestUser& user)
    {
        sessions.push_back(test::makeSession(*root, user));
        return *sessions.back();
    }

    Session& connectedSession(const TestUser& user)
    {
        Session& s = sessionOf(user);
        s.connectSocket();
        if (!QTest::qWaitFor([&] { return s.connection().isConnected(); }, 5000))
            qFatal("the socket did not connect");
        return s;
    }

    // The socket of `from`, on which each send() is a message to `to` (an envelope the server does
    // not read, `content`).
    struct Sender {
        QWebSocket socket;
        QString frame;
        void send() { socket.sendTextMessage(frame); }
    };
    std::unique_ptr<Sender> senderOf(const TestUser& from, const TestUser& to, const QString& content = QStringLiteral("{}"))
    {
        auto sender = std::make_unique<Sender>();
        sender->frame = QString::fromUtf8(
            QJsonDocument(QJsonObject{{"type", "send"}, {"receiver_id", to.id}, {"content", content}}).toJson(QJsonDocument::Compact));
        sender->socket.open(server->wsUrl(from.token));
        if (!QTest::qWaitFor([&] { return sender->socket.state() == QAbstractSocket::ConnectedState; }, 5000))
            qFatal("the sender's socket did not connect");
        return sender;
    }

    // The chat of `reader` with `peer` as the server keeps it.
    QJsonArray historyOn(const TestUser& reader, const TestUser& peer)
    {
        return server->request("GET", QStringLiteral("/messages/history?with=%1").arg(peer.id), {}, reader.token).array();
    }

    void failNext(const QString& path, const QJsonObject& extra = {})
    {
        QJsonObject body = extra;
        body.insert(QStringLiteral("path"), path);
        body.insert(QStringLiteral("method"), QStringLiteral("GET"));
        QCOMPARE(server->request("POST", QStringLiteral("/__test/fail-next"), body).status, 200);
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

    void cleanup()
    {
        for (auto& s : sessions)
            test::closeSession(s);
        sessions.clear();
        test::closeRoot(root);
    }

    // Sending, declining, accepting and cancelling: each side sees the other's step without
    // reloading anything itself.
    void friendRequestsReachBothSidesLive()
    {
        const TestUser anna = newUser(QStringLiteral("Anna")), boris = newUser(QStringLiteral("Boris")),
                       carl = newUser(QStringLiteral("Carl"));
        Session& a = connectedSession(anna);
        Session& b = connectedSession(boris);
        Session& c = connectedSession(carl);
        auto watcherA = std::make_unique<QObject>();
        QObject watcherB, watcherC;
        for (Session* s : {&a, &b, &c}) {
            s->friends().setLiveRefreshInterval(150);
            QVERIFY(!test::await(s->friends().reloadFriends()).failed());
            QVERIFY(!test::await(s->friends().reloadRequests()).failed());
        }
        a.friends().watch(watcherA.get());
        b.friends().watch(&watcherB);
        c.friends().watch(&watcherC);
        AppUser borisUser = userRecord(boris.id, QStringLiteral("Boris"));
        AppUser carlUser = userRecord(carl.id, QStringLiteral("Carl"));

        // Declined: Boris sees it come, Anna sees it go.
        test::await(a.friends().sendRequest(borisUser));
        QVERIFY(a.friends().sentRequestIds().contains(boris.id));
        QTRY_COMPARE(requestUsers(b.friends().incoming()), QStringList{anna.id});
        test::await(b.friends().respond(b.friends().incoming().first(), false));
        QVERIFY(b.friends().incoming().isEmpty());
        QTRY_VERIFY(a.friends().outgoing().isEmpty());
        QVERIFY(!a.friends().sentRequestIds().contains(boris.id));
        QVERIFY(a.friends().friends().isEmpty());

        // Accepted: both have a friend.
        test::await(a.friends().sendRequest(carlUser));
        QTRY_COMPARE(requestUsers(c.friends().incoming()), QStringList{anna.id});
        test::await(c.friends().respond(c.friends().incoming().first(), true));
        QTRY_COMPARE(ids(c.friends().friends()), QStringList{anna.id});
        QTRY_COMPARE(ids(a.friends().friends()), QStringList{carl.id});
        QTRY_VERIFY(a.friends().outgoing().isEmpty());

        // Cancelled: the request leaves Boris's list too.
        test::await(a.friends().sendRequest(borisUser));
        QTRY_COMPARE(requestUsers(b.friends().incoming()), QStringList{anna.id});
        QTRY_COMPARE(a.friends().outgoing().size(), 1);
        test::await(a.friends().cancel(a.friends().outgoing().first()));
        QVERIFY(!a.friends().sentRequestIds().contains(boris.id));
        QTRY_VERIFY(b.friends().incoming().isEmpty());

        // A refusal of the server changes nothing.
        bool refused = false;
        try {
            test::await(a.friends().sendRequest(carlUser));  // already friends
        } catch (const ApiError&) {
            refused = true;
        }
        QVERIFY(refused);
        QVERIFY(!a.friends().sentRequestIds().contains(carl.id));

        // Nobody watching: no more requests go out.
        QVERIFY(a.friends().isLive());
        watcherA.reset();
        QVERIFY(!a.friends().isLive());
    }

    // What the list shows when a load fails: the stored rows stay (and the list says they are
    // not fresh), an empty list becomes the error; a failed channel load never empties the
    // channels or their stored copy.
    void listsKeepWhatTheyHadWhenALoadFails_data()
    {
        QTest::addColumn<bool>("serverUp");
        QTest::addColumn<bool>("stored");
        QTest::addColumn<QString>("failingPath");
        QTest::addColumn<bool>("expectError");
        QTest::addColumn<bool>("expectStale");
        QTest::addColumn<int>("expectFriends");
        QTest::addColumn<int>("expectChannels");

        QTest::newRow("unreachable, rows stored") << false << true << QString() << false << true << 1 << 1;
        QTest::newRow("unreachable, nothing stored") << false << false << QString() << true << false << 0 << 0;
        QTest::newRow("channels fail") << true << true << QStringLiteral("/channels") << false << true << 1 << 1;
        QTest::newRow("friends fail") << true << true << QStringLiteral("/friends") << false << true << 1 << 0;
        QTest::newRow("both answer") << true << true << QString() << false << false << 1 << 0;
    }

    void listsKeepWhatTheyHadWhenALoadFails()
    {
        QFETCH(bool, serverUp);
        QFETCH(bool, stored);
        QFETCH(QString, failingPath);
        QFETCH(bool, expectError);
        QFETCH(bool, expectStale);
        QFETCH(int, expectFriends);
        QFETCH(int, expectChannels);

        const TestUser anna = newUser(QStringLiteral("Anna")), boris = newUser(QStringLiteral("Boris"));
        QVERIFY(server->makeFriends(anna, boris));
        std::unique_ptr<AppRoot> offline;
        if (!serverUp)
            offline = test::makeRoot(dir->path() + QStringLiteral("/offline"));
        AppRoot& r = serverUp ? *root : *offline;
        sessions.push_back(test::makeSession(r, anna));
        Session& a = *sessions.back();
        if (stored) {
            test::await(a.localStore().saveFriends({userRecord(boris.id, QStringLiteral("Boris"))}));
            test::await(a.localStore().saveChannels({channelRecord(QStringLiteral("old"), QStringLiteral("Старый"))}));
        }
        if (!failingPath.isEmpty())
            failNext(failingPath);

        QSignalSpy states(&a.conversations(), &ConversationList::stateChanged);
        QVERIFY(a.conversations().isLoading());
        test::await(a.conversations().open());
        QVERIFY(!a.conversations().isLoading());
        QCOMPARE(bool(a.conversations().loadError()), expectError);
        QCOMPARE(bool(a.conversations().staleError()), expectStale);
        QCOMPARE(a.conversations().friends().size(), expectFriends);
        QCOMPARE(a.conversations().channels().size(), expectChannels);
        // The stored copy follows what is shown.
        QCOMPARE(test::await(a.localStore().loadChannels()).size(), stored ? expectChannels : 0);
        QVERIFY(!states.isEmpty());
        test::closeSession(sessions.back());
        sessions.pop_back();
        if (offline)
            test::closeRoot(offline);
    }

    // One bad entry of a list (missing or empty id, a wrong type, not an object) is skipped and
    // logged; the rest still shows.
    void malformedEntriesAreSkipped()
    {
        const TestUser anna = newUser(QStringLiteral("Anna"));
        Session& a = sessionOf(anna);
        const QJsonObject good{{"id", "u1"}, {"display_name", "Вера"}};
        const QJsonArray friends{good,
                                 QJsonObject{{"display_name", "без id"}},
                                 QJsonObject{{"id", ""}},
                                 QJsonObject{{"id", "u2"}, {"username", 5}},
                                 QStringLiteral("not an object"),
                                 QJsonObject{{"id", "u3"}, {"is_online", true}}};
        failNext(QStringLiteral("/friends"), {{"answer", friends}});
        const QJsonArray channels{QJsonObject{{"id", "c1"}, {"name", "Новости"}, {"creator_id", "u1"},
                                              {"created_at", "2024-01-01T00:00:00Z"}},
                                  QJsonObject{{"id", "c2"}, {"name", "no time"}, {"creator_id", "u1"}},
                                  QJsonObject{{"id", "c3"}, {"name", 7}, {"creator_id", "u1"},
                                              {"created_at", "2024-01-01T00:00:00Z"}}};
        failNext(QStringLiteral("/channels"), {{"answer", channels}});
        const int logged = int(root->log().logs().size());

        test::await(a.conversations().reload());
        QCOMPARE(ids(a.conversations().friends()), (QStringList{QStringLiteral("u1"), QStringLiteral("u3")}));
        QCOMPARE(a.conversations().channels().size(), 1);
        QCOMPARE(a.conversations().channels().first().id, QStringLiteral("c1"));
        QVERIFY(!a.conversations().loadError());
        QVERIFY(!a.conversations().staleError());
        int skipped = 0;
        const QList<LogEntry> entries = root->log().logs();
        for (qsizetype i = logged; i < entries.size(); ++i)
            skipped += entries[i].message.startsWith(QLatin1String("Skipped")) ? 1 : 0;
        QCOMPARE(skipped, 6);

        // A body that is no list at all fails the load and keeps the rows.
        failNext(QStringLiteral("/friends"), {{"answer", QJsonObject{{"id", "x"}}}});
        test::await(a.conversations().reload());
        QCOMPARE(a.conversations().friends().size(), 2);
        QVERIFY(a.conversations().staleError());
    }

    // A group and a channel made by Anna, joined by code: posts show once whichever way they
    // come, live posts reach the others, members of a channel may not post until they are
    // admins, and a pin is the device's.
    void channelsGroupsPostsAndPins()
    {
        const TestUser anna = newUser(QStringLiteral("Anna")), boris = newUser(QStringLiteral("Boris")),
                       carl = newUser(QStringLiteral("Carl"));
        Session& a = connectedSession(anna);
        Session& b = connectedSession(boris);
        Session& c = connectedSession(carl);

        const ChannelInfo group = test::await(a.channels().create(QStringLiteral("Команда"), std::nullopt, false));
        QCOMPARE(a.channels().find(group.id)->name, QStringLiteral("Команда"));
        QVERIFY(!group.inviteCode.isEmpty());
        const ChannelInfo joined = test::await(b.channels().join(group.inviteCode));
        QCOMPARE(joined.id, group.id);
        QVERIFY(joined.canPost());
        test::await(c.channels().join(group.inviteCode));
        bool refused = false;
        try {
            test::await(c.channels().join(QStringLiteral("qel-nothing")));
        } catch (const ApiError&) {
            refused = true;
        }
        QVERIFY(refused);

        ChannelFeed& feedA = a.channelFeed(group.id);
        ChannelFeed& feedB = b.channelFeed(group.id);
        ChannelFeed& feedC = c.channelFeed(group.id);
        for (ChannelFeed* f : {&feedA, &feedB, &feedC})
            test::await(f->load());
        QVERIFY(feedB.messages().isEmpty());
        QVERIFY(!feedB.isLoading());
        QVERIFY(!feedB.loadError());

        // Anna's post: her answer and the socket's copy make one row; Boris and Carl get it live.
        QSignalSpy annasCopies(&a.ws(), &WsClient::channelMessages);
        const ChannelMessage first = test::await(feedA.post(QStringLiteral("<b>Привет</b>")));
        QCOMPARE(feedA.messages().size(), 1);
        QTRY_COMPARE(feedB.messages().size(), 1);
        QTRY_COMPARE(feedC.messages().size(), 1);
        QCOMPARE(feedB.messages().first().content, QStringLiteral("<b>Привет</b>"));
        QTRY_COMPARE(annasCopies.size(), 1);
        test::await(a.steps().drained());
        QCOMPARE(feedA.messages().size(), 1);
        const ChannelMessage second = test::await(feedB.post(QStringLiteral("второе")));
        QTRY_COMPARE(feedA.messages().size(), 2);
        QCOMPARE(feedA.messages().last().id, second.id);
        // The live posts were stored: a feed made anew shows them before the server answers.
        QTRY_COMPARE(test::await(c.localStore().loadChannelMessages(group.id)).size(), 2);

        // Pinned on this device: every account of it sees the same pin.
        QVERIFY(feedB.togglePin(first.id));
        QCOMPARE(feedB.pinnedMessage()->id, first.id);
        QVERIFY(feedB.togglePin(second.id));
        QCOMPARE(*feedB.pinnedMessageId(), second.id);
        test::await(root->preferences().flush());
        QCOMPARE(root->preferences().getString(ChannelFeed::pinnedKey(group.id)), std::optional<QString>(second.id));
        test::await(feedC.load());
        QCOMPARE(feedC.pinnedMessage()->id, second.id);
        QVERIFY(!feedB.togglePin(second.id));
        QVERIFY(!feedB.pinnedMessage());
        test::await(root->preferences().flush());
        QVERIFY(!root->preferences().contains(ChannelFeed::pinnedKey(group.id)));

        // A channel: members read, the creator and admins post.
        const ChannelInfo news = test::await(a.channels().create(QStringLiteral("Новости"), QStringLiteral("О проекте"), true));
        QVERIFY(news.canPost());
        const ChannelInfo asMember = test::await(b.channels().join(news.inviteCode));
        QVERIFY(!asMember.canPost());
        bool forbidden = false;
        try {
            test::await(b.channelFeed(news.id).post(QStringLiteral("можно?")));
        } catch (const ApiError&) {
            forbidden = true;
        }
        QVERIFY(forbidden);
        QVERIFY(b.channelFeed(news.id).messages().isEmpty());
        QCOMPARE(server->request("POST", QStringLiteral("/__test/channel-role"),
                                 QJsonObject{{"channel_id", news.id}, {"user_id", boris.id}, {"role", "admin"}})
                     .status,
                 200);
        QVERIFY(!test::await(b.channels().reload()).failed());
        QVERIFY(b.channels().find(news.id)->canPost());
        QCOMPARE(b.channels().find(news.id)->memberCount, 2);

        // An id goes into the path as one segment: it never reaches another route.
        for (const QString& odd : {QStringLiteral("%1/../%1").arg(group.id), QStringLiteral(".."), group.id + QStringLiteral("?x=1")}) {
            ChannelFeed& feed = a.channelFeed(odd);
            test::await(feed.load());
            QVERIFY2(feed.loadError(), qPrintable(odd));
            QVERIFY(feed.messages().isEmpty());
        }
    }

    // Stored posts show before the server's; a failing server keeps them without an error, and
    // with nothing stored the failure is the feed's error.
    void channelFeedThatCannotLoad_data()
    {
        QTest::addColumn<bool>("stored");
        QTest::newRow("posts stored") << true;
        QTest::newRow("nothing stored") << false;
    }

    void channelFeedThatCannotLoad()
    {
        QFETCH(bool, stored);
        std::unique_ptr<AppRoot> offline = test::makeRoot(dir->path() + QStringLiteral("/offline"));
        std::shared_ptr<Session> s = test::makeSession(*offline, QStringLiteral("me"));
        if (stored) {
            ChannelMessage m;
            m.id = QStringLiteral("p1");
            m.channelId = QStringLiteral("ch");
            m.senderId = QStringLiteral("x");
            m.content = QStringLiteral("сохранённый");
            m.createdAt = IsoTime::nowUtc();
            test::await(s->localStore().saveChannelHistory(QStringLiteral("ch"), {m, m}));
        }
        ChannelFeed& feed = s->channelFeed(QStringLiteral("ch"));
        QVERIFY(feed.isLoading());
        test::await(feed.load());
        QVERIFY(!feed.isLoading());
        QCOMPARE(feed.messages().size(), stored ? 1 : 0);
        QCOMPARE(bool(feed.loadError()), !stored);
        test::closeSession(s);
        test::closeRoot(offline);
    }

    // Messages from a friend count until their chat is open; while it is open none count.
    void unreadCountsFollowTheOpenChat()
    {
        const TestUser anna = newUser(QStringLiteral("Anna")), boris = newUser(QStringLiteral("Boris"));
        QVERIFY(server->makeFriends(anna, boris));
        Session& a = connectedSession(anna);
        QSignalSpy unread(&a.conversations(), &ConversationList::unreadChanged);
        const std::unique_ptr<Sender> peer = senderOf(boris, anna);
        peer->send();
        peer->send();
        QTRY_COMPARE(a.conversations().unreadCount(boris.id), 2);
        a.openChat().open(boris.id);
        QCOMPARE(a.conversations().unreadCount(boris.id), 0);
        QSignalSpy arrived(&a.ws(), &WsClient::newMessages);
        peer->send();
        QTRY_COMPARE(arrived.size(), 1);
        test::await(a.steps().drained());
        QCOMPARE(unread.size(), 3);
        QCOMPARE(a.conversations().unreadCount(boris.id), 0);
        a.openChat().close(boris.id);
        peer->send();
        QTRY_COMPARE(a.conversations().unreadCount(boris.id), 1);
    }

    // A history longer than what is kept unread, and long enough to come in many pieces: its
    // newest count, its deleted ones never, and the next session counts again from the server's
    // marks.
    void aLongHistoryCountsItsNewestUnread()
    {
        const TestUser anna = newUser(QStringLiteral("Anna")), boris = newUser(QStringLiteral("Boris"));
        QVERIFY(server->makeFriends(anna, boris));
        const QString envelope = QStringLiteral(R"({"v":1,"ct":"%1"})").arg(QString(4000, u'A'));
        const std::unique_ptr<Sender> peer = senderOf(boris, anna, envelope);
        const int sent = ConversationList::kMaxUnreadPerPeer + 10;
        for (int i = 0; i < sent; ++i)
            peer->send();
        QTRY_COMPARE_WITH_TIMEOUT(historyOn(anna, boris).size(), sent, 30000);

        std::shared_ptr<Session> a = test::makeSession(*root, anna);
        QSignalSpy away(&a->conversations(), &ConversationList::arrivedWhileAway);
        QVERIFY(!test::await(a->friends().reloadFriends()).failed());
        QTRY_COMPARE(a->conversations().unreadCount(boris.id), ConversationList::kMaxUnreadPerPeer);
        QTRY_COMPARE(away.size(), 1);
        test::closeSession(a);

        // Boris takes back his newest fifteen.
        const QJsonArray all = historyOn(anna, boris);
        for (qsizetype i = all.size() - 15; i < all.size(); ++i) {
            const QString id = all[i].toObject().value(QStringLiteral("id")).toString();
            QCOMPARE(server->request("DELETE", QStringLiteral("/messages/") + id, {}, boris.token).status, 200);
        }
        a = test::makeSession(*root, anna);
        QCOMPARE(a->conversations().unreadCount(boris.id), ConversationList::kMaxUnreadPerPeer);
        QVERIFY(!test::await(a->friends().reloadFriends()).failed());
        QTRY_COMPARE(a->conversations().unreadCount(boris.id), sent - 15);
        test::closeSession(a);
    }

    // A history answer that cannot be counted changes nothing: what this device counted stays, the
    // log says why, and the next time it is asked the answer counts.
    void aHistoryThatCannotBeCountedChangesNothing_data()
    {
        QTest::addColumn<QJsonObject>("failure");
        QTest::addColumn<QString>("logged");
        QTest::newRow("refused") << QJsonObject{{"status", 503}, {"answer", QJsonObject{{"error", "try later"}}}}
                                 << QStringLiteral("(503): try later");
        QTest::newRow("not a list") << QJsonObject{{"answer", QJsonObject{{"messages", QJsonArray{}}}}}
                                    << QStringLiteral("Expected a JSON list");
    }

    void aHistoryThatCannotBeCountedChangesNothing()
    {
        QFETCH(QJsonObject, failure);
        QFETCH(QString, logged);
        const TestUser anna = newUser(QStringLiteral("Anna")), boris = newUser(QStringLiteral("Boris"));
        QVERIFY(server->makeFriends(anna, boris));
        const std::unique_ptr<Sender> peer = senderOf(boris, anna);
        peer->send();
        peer->send();
        QTRY_COMPARE(historyOn(anna, boris).size(), 2);
        std::shared_ptr<Session> a = test::makeSession(*root, anna);
        QVERIFY(!test::await(a->friends().reloadFriends()).failed());
        QTRY_COMPARE(a->conversations().unreadCount(boris.id), 2);
        test::closeSession(a);

        peer->send();
        QTRY_COMPARE(historyOn(anna, boris).size(), 3);
        failNext(QStringLiteral("/messages/history"), failure);
        a = test::makeSession(*root, anna);
        const auto notCounted = [&] {
            const QList<LogEntry> logs = root->log().logs();
            return std::any_of(logs.cbegin(), logs.cend(), [&](const LogEntry& e) {
                return e.message.startsWith(QStringLiteral("Unread messages of %1 not counted").arg(boris.id)) && e.message.contains(logged);
            });
        };
        QVERIFY(!notCounted());
        QVERIFY(!test::await(a->friends().reloadFriends()).failed());
        QTRY_VERIFY(notCounted());
        QCOMPARE(a->conversations().unreadCount(boris.id), 2);
        test::await(a->conversations().catchUp(boris.id));
        QCOMPARE(a->conversations().unreadCount(boris.id), 3);
        test::closeSession(a);
    }

    // Unread messages survive a restart; what came while the program was closed is counted and
    // announced once; what the user read (here, or on another device) is not counted again.
    void unreadMessagesSurviveARestart()
    {
        const TestUser anna = newUser(QStringLiteral("Anna")), boris = newUser(QStringLiteral("Boris"));
        QVERIFY(server->makeFriends(anna, boris));
        const std::unique_ptr<Sender> peer = senderOf(boris, anna);
        const QString folder = dir->path() + QStringLiteral("/anna");

        // A run that sees two messages come and closes unread.
        {
            std::unique_ptr<AppRoot> run = test::makeRoot(folder, server->address());
            std::shared_ptr<Session> a = test::makeSession(*run, anna);
            a->connectSocket();
            QTRY_VERIFY(a->connection().isConnected());
            QVERIFY(!test::await(a->friends().reloadFriends()).failed());
            peer->send();
            peer->send();
            QTRY_COMPARE(a->conversations().unreadCount(boris.id), 2);
            QCOMPARE(a->conversations().totalUnread(), 2);
            test::closeSession(a);
            test::closeRoot(run);
        }
        // Three more while the program is closed.
        for (int i = 0; i < 3; ++i)
            peer->send();
        QTRY_COMPARE(historyOn(anna, boris).size(), 5);

        // The next run: the stored two at once, the three from the server, one notification.
        {
            std::unique_ptr<AppRoot> run = test::makeRoot(folder, server->address());
            QSignalSpy shown(&run->notifications(), &NotificationService::notification);
            std::shared_ptr<Session> a = test::openSession(*run, anna);
            QCOMPARE(a->conversations().unreadCount(boris.id), 2);
            QSignalSpy away(&a->conversations(), &ConversationList::arrivedWhileAway);
            QVERIFY(!test::await(a->friends().reloadFriends()).failed());
            QTRY_COMPARE(a->conversations().unreadCount(boris.id), 5);
            QTRY_COMPARE(away.size(), 1);
            QCOMPARE(away.first().first().toString(), boris.id);
            QTRY_COMPARE(shown.size(), 1);
            const auto note = shown.first().first().value<InAppNotification>();
            QCOMPARE(note.title, QStringLiteral("Boris"));
            QCOMPARE(note.peerId, boris.id);
            QCOMPARE(note.body, NotificationService::kMessageBody);

            // Asked again, nothing is new: the count stays and nothing is announced.
            test::await(a->conversations().catchUp(boris.id));
            QCOMPARE(a->conversations().unreadCount(boris.id), 5);
            QCOMPARE(away.size(), 1);
            test::closeSession(a);
            test::closeRoot(run);
        }

        // Anna reads them on another device; this one, started again, counts none of them.
        {
            std::unique_ptr<AppRoot> other = test::makeRoot(dir->path() + QStringLiteral("/anna-laptop"), server->address());
            std::shared_ptr<Session> a = test::makeSession(*other, anna);
            a->connectSocket();
            QTRY_VERIFY(a->connection().isConnected());
            ChatHistory& chat = a->chat(boris.id);
            test::await(chat.open());
            chat.setViewed(true);
            QTRY_VERIFY([&] {
                const TestReply r = server->request("GET", QStringLiteral("/messages/history?with=%1").arg(boris.id), {}, anna.token);
                for (const QJsonValue& m : r.array())
                    if (!m.toObject().contains(QStringLiteral("read_at")))
                        return false;
                return r.status == 200;
            }());
            // The marks it reported are in its own rows too: the server's copy with them is no
            // change at the next load.
            test::await(a->steps().drained());
            const QList<StoredMessage> rows = test::await(a->localStore().loadChat(boris.id));
            QCOMPARE(rows.size(), 5);
            for (const StoredMessage& row : rows)
                QVERIFY(row.message.readAt.has_value());
            test::closeSession(a);
            test::closeRoot(other);
        }
        {
            std::unique_ptr<AppRoot> run = test::makeRoot(folder, server->address());
            QSignalSpy shown(&run->notifications(), &NotificationService::notification);
            std::shared_ptr<Session> a = test::openSession(*run, anna);
            QCOMPARE(a->conversations().unreadCount(boris.id), 5);
            QVERIFY(!test::await(a->friends().reloadFriends()).failed());
            test::await(a->conversations().catchUp(boris.id));
            QCOMPARE(a->conversations().unreadCount(boris.id), 0);
            QCOMPARE(a->conversations().totalUnread(), 0);
            QCOMPARE(shown.size(), 0);
            test::closeSession(a);
            test::closeRoot(run);
        }
    }

    // Marks stored by an older or damaged run never stop the list: they read as none.
    void damagedUnreadMarksReadAsNone()
    {
        const QString folder = dir->path() + QStringLiteral("/damaged");
        std::unique_ptr<AppRoot> run = test::makeRoot(folder);
        for (const QString& stored : {QStringLiteral("not json"), QStringLiteral("[1,2]"),
                                      QStringLiteral(R"({"b":{"unread":[1,"",null,"m1","m1"],"seen":"yesterday"},"":{"unread":["x"]}})")}) {
            test::await(run->preferences().setString(ConversationList::kUnreadKeyPrefix + QStringLiteral("me"), stored));
            std::shared_ptr<Session> s = test::makeSession(*run, QStringLiteral("me"));
            QCOMPARE(s->conversations().unreadCount(QStringLiteral("b")), stored.startsWith(u'{') ? 1 : 0);
            QCOMPARE(s->conversations().unreadCount(QString()), 0);
            test::closeSession(s);
        }
        test::closeRoot(run);
    }
};

QTEST_MAIN(TestListsData)
#include "test_lists_data.moc"
