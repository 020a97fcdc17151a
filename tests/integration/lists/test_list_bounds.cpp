// A server that answers lists longer than anyone has, with the same id over and over: each list
// keeps at most its named maximum (a history its newest messages), a repeated id is one entry,
// and the log says what was dropped. The live refresh of the requests, answered the same every
// time, neither replaces the kept lists nor refills the screen's rows. Lists are read off the
// event loop.
#include "app_fixture.h"
#include "await_task.h"
#include "stand_in_server.h"

#include "api/api_reading.h"
#include "api/channels_api.h"
#include "api/friends_api.h"
#include "api/list_limits.h"
#include "api/messages_api.h"
#include "base/log_service.h"
#include "base/spawn.h"
#include "core/session.h"
#include "data/conversation_list.h"
#include "data/channel_feed.h"
#include "data/channels.h"
#include "data/chat_history.h"
#include "data/friends.h"
#include "screens/friends/friends_screen.h"
#include "screens/friends/people_list.h"
#include "models/json_read.h"
#include "storage/local_store_service.h"
#include "storage/preferences_store.h"
#include "shell/navigation.h"
#include "theme/app_theme.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSemaphore>
#include <QSet>
#include <QSignalSpy>
#include <QThread>
#include <QTimer>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <functional>

using namespace qel;

namespace {

QByteArray list(qsizetype n, const std::function<QByteArray(qsizetype)>& entry)
{
    QByteArray out = "[";
    for (qsizetype i = 0; i < n; ++i)
        out += (i ? "," : "") + entry(i);
    return out + ']';
}

QByteArray user(qsizetype i)
{
    return "{\"id\":\"u" + QByteArray::number(i) + "\",\"display_name\":\"Имя " + QByteArray::number(i) + "\"}";
}

QByteArray request(qsizetype i)
{
    return "{\"id\":\"r" + QByteArray::number(i) + "\",\"user\":" + user(i) + ",\"created_at\":\"2026-01-01T10:00:00Z\"}";
}

QByteArray channel(qsizetype i)
{
    return "{\"id\":\"c" + QByteArray::number(i) + "\",\"creator_id\":\"u1\",\"name\":\"Канал " + QByteArray::number(i)
           + "\",\"created_at\":\"2026-01-01T10:00:00Z\"}";
}

QByteArray message(qsizetype i)
{
    return "{\"id\":\"m" + QByteArray::number(i)
           + "\",\"sender_id\":\"peer\",\"receiver_id\":\"self\",\"content\":\"{}\",\"created_at\":\"2026-01-01T10:00:00Z\"}";
}

// A message of `peer` deleted for everyone: it has no text to open.
QByteArray deletedMessage(const QString& peer, qsizetype i)
{
    return "{\"id\":\"new-" + QByteArray::number(i) + "\",\"sender_id\":\"" + peer.toUtf8()
           + "\",\"receiver_id\":\"self\",\"content\":\"\",\"created_at\":\"2026-01-01T10:00:00Z\","
             "\"deleted_at\":\"2026-01-02T10:00:00Z\"}";
}

// A reader of users that, at the entry "u1", waits for the event loop to turn: it can only go on
// when it runs on another thread than the loop.
std::atomic<bool> g_readerWaits{false};
std::atomic<bool> g_loopHeld{false};
std::atomic<QThread*> g_readerThread{nullptr};
QSemaphore g_loopTurned;

AppUser readWaitingForTheLoop(const QJsonObject& o)
{
    g_readerThread = QThread::currentThread();
    if (o.value(QStringLiteral("id")).toString() == QLatin1String("u1")) {
        g_readerWaits = true;
        if (!g_loopTurned.tryAcquire(1, 10000))
            g_loopHeld = true;
        g_readerWaits = false;
    }
    return AppUser::fromJson(o);
}

template<typename T>
QStringList idsOf(const QList<T>& entries)
{
    QStringList out;
    for (const T& e : entries)
        out << e.id;
    return out;
}

}  // namespace

class TestListBounds : public QObject {
    Q_OBJECT
    StandInServer server;
    QTemporaryDir dir;
    std::unique_ptr<AppRoot> root;
    std::shared_ptr<Session> session;

    // The chat with `peer` opened over this history answer, until all it wrote is in the rows.
    void openOver(const QString& peer, const QByteArray& body)
    {
        server.answer(QStringLiteral("/messages/history"), body);
        server.answer(QStringLiteral("/messages/reactions"), "[]");
        test::await(session->chat(peer).open());
        test::await(session->steps().drained());
        test::await(session->localStore().flush());
    }

    bool logged(const QString& part) const
    {
        const QList<LogEntry> logs = root->log().logs();
        return std::any_of(logs.cbegin(), logs.cend(), [&](const LogEntry& e) { return e.message.contains(part); });
    }

private Q_SLOTS:
    void initTestCase()
    {
        AppTheme::apply();
        QVERIFY(server.isListening());
        root = test::makeRoot(dir.path(), server.address());
        session = test::makeSession(*root, QStringLiteral("self"), QStringLiteral("token"));
    }

    void cleanupTestCase()
    {
        test::closeSession(session);
        test::closeRoot(root);
    }

    // The first friends in the server's order, u0 once although it came fifty times.
    void friendsBoundedAndOnce()
    {
        const qsizetype n = limits::kMaxFriends + 300;
        server.answer(QStringLiteral("/friends"), list(n, [](qsizetype i) { return user(i < 50 ? 0 : i - 49); }));
        server.answer(QStringLiteral("/messages/history"), "[]");
        test::await(session->friends().reloadFriends());
        const QStringList ids = idsOf(session->friends().friends());
        QCOMPARE(ids.size(), limits::kMaxFriends);
        QCOMPARE(QSet<QString>(ids.cbegin(), ids.cend()).size(), ids.size());
        QCOMPARE(ids.first(), QStringLiteral("u0"));
        QCOMPARE(ids.at(1), QStringLiteral("u1"));
        QCOMPARE(ids.last(), QStringLiteral("u%1").arg(limits::kMaxFriends - 1));
        QVERIFY(logged(QStringLiteral("repeated 49 ids")));
        QVERIFY(logged(QStringLiteral("over the limit of %1").arg(limits::kMaxFriends)));

        // Each new friend's history is asked for (to count what is unread), a few at a time; the
        // ones not asked yet when the session ends wait for the next one.
        QTRY_VERIFY(server.requests(QStringLiteral("/messages/history")) >= ConversationList::kCatchUpsAtOnce);
        session->conversations().stopCatchingUp();
        QTRY_COMPARE(session->steps().running(), 0);
        QVERIFY(server.requests(QStringLiteral("/messages/history")) < limits::kMaxFriends);
    }

    void channelsAndSearchBounded()
    {
        server.answer(QStringLiteral("/channels"), list(limits::kMaxChannels + 10, [](qsizetype i) { return channel(i < 30 && i % 3 == 0 ? 0 : i); }));
        test::await(session->channels().reload());
        const QStringList channels = idsOf(session->channels().channels());
        QCOMPARE(channels.size(), limits::kMaxChannels);
        QCOMPARE(channels.count(QStringLiteral("c0")), 1);

        server.answer(QStringLiteral("/users/search"), list(limits::kMaxUserSearchResults * 3, user));
        QCOMPARE(test::await(session->friendsApi().searchUsers(QStringLiteral("u"))).size(), limits::kMaxUserSearchResults);
    }

    // A history keeps its newest messages, in the server's order; a repeated id is one message.
    void historyKeepsTheNewest()
    {
        const qsizetype n = limits::kMaxHistoryMessages + 20;
        server.answer(QStringLiteral("/messages/history"), list(n, [n](qsizetype i) { return message(i == n - 2 ? n - 1 : i); }));
        const QList<ChatMessage> history = test::await(session->messagesApi().history(QStringLiteral("peer")));
        QCOMPARE(history.size(), limits::kMaxHistoryMessages);
        QCOMPARE(history.last().id, QStringLiteral("m%1").arg(n - 1));
        QCOMPARE(history.at(history.size() - 2).id, QStringLiteral("m%1").arg(n - 3));
        QCOMPARE(history.first().id, QStringLiteral("m%1").arg(n - 1 - limits::kMaxHistoryMessages));
        QVERIFY(logged(QStringLiteral("the %1 oldest are dropped").arg(n - 1 - limits::kMaxHistoryMessages)));

        server.answer(QStringLiteral("/channels/c1/messages"), list(limits::kMaxChannelMessages + 5, [](qsizetype i) {
                          return "{\"id\":\"p" + QByteArray::number(i)
                                 + "\",\"channel_id\":\"c1\",\"sender_id\":\"u1\",\"content\":\"пост\",\"created_at\":\"2026-01-01T10:00:00Z\"}";
                      }));
        const QList<ChannelMessage> posts = test::await(session->channelsApi().getChannelMessages(QStringLiteral("c1")));
        QCOMPARE(posts.size(), limits::kMaxChannelMessages);
        QCOMPARE(posts.last().id, QStringLiteral("p%1").arg(limits::kMaxChannelMessages + 4));
    }

    // A stored message or post that the answer may hold unseen stays: every one older than a
    // history cut at the kept maximum (a device that kept more than the server lets through), and
    // the one whose record could not be read. One the answer lacks otherwise goes as ever. A
    // channel's feed holds no more than its newest kept maximum of them.
    void whatTheAnswerDoesNotShowStays_data()
    {
        QTest::addColumn<bool>("channel");
        QTest::addColumn<QString>("shape");
        QTest::newRow("chat cut") << false << QStringLiteral("cut");
        QTest::newRow("chat unreadable time") << false << QStringLiteral("time");
        QTest::newRow("chat over-long content") << false << QStringLiteral("long");
        QTest::newRow("channel cut") << true << QStringLiteral("cut");
        QTest::newRow("channel unreadable time") << true << QStringLiteral("time");
    }

    void whatTheAnswerDoesNotShowStays()
    {
        QFETCH(bool, channel);
        QFETCH(QString, shape);
        const QString peer = QStringLiteral("keeper-") + QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
        LocalStoreService& store = session->localStore();
        // 300 stored in 2025, one a minute: "old-0" .. "old-299".
        const auto at = [](qsizetype i) { return IsoTime((1735689600000LL + i * 60000) * 1000, true); };
        QList<ChatMessage> chat;
        QList<ChannelMessage> posts;
        QHash<QString, QString> texts;
        for (qsizetype i = 0; i < 300; ++i) {
            const QString id = QStringLiteral("old-%1").arg(i);
            if (channel) {
                ChannelMessage p;
                p.id = id;
                p.channelId = peer;
                p.senderId = QStringLiteral("u1");
                p.content = QStringLiteral("пост %1").arg(i);
                p.createdAt = at(i);
                posts.append(p);
            } else {
                ChatMessage m;
                m.id = id;
                m.senderId = peer;
                m.receiverId = QStringLiteral("self");
                m.content = QStringLiteral("{}");
                m.createdAt = at(i);
                chat.append(m);
                texts.insert(id, QStringLiteral("текст %1").arg(i));
            }
        }
        if (channel)
            test::await(store.saveChannelHistory(peer, posts));
        else
            test::await(store.saveChatHistory(peer, chat, texts));
        test::await(store.flush());

        qsizetype expected = 0;
        QByteArray body;
        bool altered = false;
        if (shape == QLatin1String("cut")) {
            // Newer than all that is stored, deleted ones (no text to open) in a chat.
            const qsizetype n = (channel ? limits::kMaxChannelMessages : limits::kMaxHistoryMessages) + 370;
            body = list(n, [&](qsizetype i) -> QByteArray {
                if (!channel)
                    return deletedMessage(peer, i);
                return "{\"id\":\"new-" + QByteArray::number(i) + "\",\"channel_id\":\"" + peer.toUtf8()
                       + "\",\"sender_id\":\"u1\",\"content\":\"пост\",\"created_at\":\"2026-01-01T10:00:00Z\"}";
            });
            expected = n - 370 + 300;
        } else {
            // The stored ones but the newest, which the server no longer has (its row goes); the
            // record of "old-10" does not read.
            body = list(299, [&](qsizetype i) -> QByteArray {
                QByteArray record = channel ? posts[i].toJson() : chat[i].toJson();
                if (i != 10)
                    return record;
                const QByteArray was = record;
                if (shape == QLatin1String("time"))
                    record.replace(at(i).toIsoString().toUtf8(), "вчера");
                else
                    record.replace("\"{}\"", "\"" + QByteArray(json::kMaxContentChars + 1, 'a') + "\"");
                altered = record != was;
                return record;
            });
            QVERIFY(altered);
            expected = 299;
        }
        if (channel) {
            const QString path = QStringLiteral("/channels/") + peer + QStringLiteral("/messages");
            server.answer(path, body);
            ChannelFeed& feed = session->channelFeed(peer);
            QSignalSpy letGo(&feed, &ChannelFeed::removed);
            // The feed holds the newest of them, at most as many as an answer gives, also when the
            // answer is laid over a full feed the second time; the older ones stay on disk alone.
            const qsizetype held = std::min(expected, limits::kMaxChannelMessages);
            const QString oldest = shape == QLatin1String("cut") ? QStringLiteral("new-370") : QStringLiteral("old-0");
            for (int load = 0; load < 2; ++load) {
                test::await(feed.load());
                QCOMPARE(feed.messages().size(), held);
                QCOMPARE(feed.messages().first().id, oldest);
                QCOMPARE(feed.indexOf(oldest), 0);
                QCOMPARE(feed.indexOf(QStringLiteral("old-10")), shape == QLatin1String("cut") ? -1 : 10);
            }
            test::await(store.flush());
            QList<ChannelMessage> stored = test::await(store.loadChannelMessages(peer));
            QCOMPARE(stored.size(), expected);
            QCOMPARE(stored.at(10).id, QStringLiteral("old-10"));
            QCOMPARE(stored.at(10), posts.at(10));
            // What a feed starts from is the newest of them.
            QCOMPARE(test::await(store.loadChannelMessages(peer, limits::kMaxChannelMessages)), stored.mid(expected - held));
            if (shape == QLatin1String("cut")) {
                // A post past the maximum lets the oldest go from memory, and from there only.
                server.answer(path, "{\"id\":\"live\",\"channel_id\":\"" + peer.toUtf8()
                                        + "\",\"sender_id\":\"self\",\"content\":\"ещё\",\"created_at\":\"2026-01-02T10:00:00Z\"}",
                              201);
                test::await(feed.post(QStringLiteral("ещё")));
                QCOMPARE(feed.messages().size(), held);
                QCOMPARE(letGo.size(), 1);
                QCOMPARE(letGo.first(), (QVariantList{0, 1}));
                QCOMPARE(feed.indexOf(QStringLiteral("new-370")), -1);
                QCOMPARE(feed.messages().first().id, QStringLiteral("new-371"));
                QCOMPARE(feed.indexOf(QStringLiteral("new-371")), 0);
                QCOMPARE(feed.indexOf(QStringLiteral("live")), int(held) - 1);
                test::await(store.flush());
                stored = test::await(store.loadChannelMessages(peer));
                QCOMPARE(stored.size(), expected + 1);
                QCOMPARE(stored.at(10), posts.at(10));
                QCOMPARE(stored.at(300).id, QStringLiteral("new-370"));
                QCOMPARE(stored.last().id, QStringLiteral("live"));
            } else {
                QCOMPARE(letGo.size(), 0);
            }
        } else {
            openOver(peer, body);
            QCOMPARE(test::await(store.chatMessageCount(peer)), expected);
            SliceRequest oldest;
            oldest.after = 20;
            oldest.fromStart = true;
            const ChatSlice slice = test::await(store.loadChatSlice(peer, oldest));
            QCOMPARE(slice.rows.at(10).message, chat.at(10));
            QCOMPARE(slice.rows.at(10).text, std::optional<QString>(QStringLiteral("текст 10")));
        }
    }

    // A history answer that breaks off or holds an entry that is not JSON, seen only after runs
    // of it were laid over the rows: the rows stay as they were, and the log says why.
    void aBrokenHistoryChangesNothing_data()
    {
        QTest::addColumn<QByteArray>("tail");
        QTest::newRow("an entry that is not JSON") << QByteArray(",{\"id\":\"bad\",}]");
        QTest::newRow("cut short") << QByteArray(",{\"id\":\"bad\"");
        QTest::newRow("something after the list") << QByteArray("]{}");
    }

    void aBrokenHistoryChangesNothing()
    {
        QFETCH(QByteArray, tail);
        const QString peer = QStringLiteral("broken-") + QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
        LocalStoreService& store = session->localStore();
        QList<ChatMessage> chat;
        QHash<QString, QString> texts;
        for (qsizetype i = 0; i < 300; ++i) {
            ChatMessage m;
            m.id = QStringLiteral("old-%1").arg(i);
            m.senderId = peer;
            m.receiverId = QStringLiteral("self");
            m.content = QStringLiteral("{}");
            m.createdAt = IsoTime((1735689600000LL + i * 60000) * 1000, true);
            chat.append(m);
            texts.insert(m.id, QStringLiteral("текст %1").arg(i));
        }
        test::await(store.saveChatHistory(peer, chat, texts));
        test::await(store.flush());
        // Several runs of new messages before the break, and none of the stored ones.
        QByteArray body = list(10'000, [&](qsizetype i) { return deletedMessage(peer, i); });
        body.chop(1);
        openOver(peer, body + tail);
        QCOMPARE(test::await(store.chatMessageCount(peer)), qsizetype(300));
        const QList<StoredMessage> stored = test::await(store.loadChatMessagesById(peer, {QStringLiteral("old-0"), QStringLiteral("old-299")}));
        QCOMPARE(stored.size(), 2);
        QCOMPARE(stored.at(1).message, chat.at(299));
        QCOMPARE(stored.at(1).text, std::optional<QString>(QStringLiteral("текст 299")));
        QVERIFY(logged(QStringLiteral("History of ") + peer));
    }

    // The unread count of a history longer than kept reads the same newest messages as the
    // history: of the older ones none counts, not even by its time (here later than all the
    // rest), and an id listed twice counts once.
    void catchUpCountsTheNewestOnly()
    {
        const qsizetype n = limits::kMaxHistoryMessages + 20;
        server.answer(QStringLiteral("/messages/history"), list(n, [n](qsizetype i) {
                          QByteArray m = message(i == n - 2 ? n - 1 : i);
                          if (i < 20)
                              return m.replace("2026-01-01T10:00:00Z", "2027-06-01T10:00:00Z");
                          if (i < n - 5)
                              return m.replace("}", ",\"read_at\":\"2026-01-02T10:00:00Z\"}");
                          return m;
                      }));
        QSignalSpy away(&session->conversations(), &ConversationList::arrivedWhileAway);
        test::await(session->conversations().catchUp(QStringLiteral("peer")));
        QCOMPARE(session->conversations().unreadCount(QStringLiteral("peer")), 4);
        QCOMPARE(away.size(), 1);
        test::await(session->steps().drained());
        test::await(root->preferences().flush());
        const QJsonObject stored =
            QJsonDocument::fromJson(root->preferences().getString(ConversationList::kUnreadKeyPrefix + QStringLiteral("self"))->toUtf8())
                .object()
                .value(QStringLiteral("peer"))
                .toObject();
        const QStringList newest{QStringLiteral("m%1").arg(n - 5), QStringLiteral("m%1").arg(n - 4),
                                 QStringLiteral("m%1").arg(n - 3), QStringLiteral("m%1").arg(n - 1)};
        QCOMPARE(stored.value(QStringLiteral("unread")).toVariant().toStringList(), newest);
        QCOMPARE(stored.value(QStringLiteral("seen")).toString(), QStringLiteral("2026-01-01T10:00:00.000Z"));
    }

    // The catch-up over an answer that does not read whole: an entry that is not JSON costs that
    // entry's mark only (the others count, the rows stay as they were, as the open leaves them);
    // bytes that are no JSON text, a list cut short or followed by more are not counted at all,
    // and what this device counted before stays.
    void catchUpOfABrokenAnswer_data()
    {
        QTest::addColumn<QByteArray>("tail");
        QTest::addColumn<bool>("counted");
        QTest::newRow("an entry that is not JSON") << QByteArray(",{\"id\":\"bad\",}]") << true;
        QTest::newRow("not UTF-8") << QByteArray(",{\"id\":\"bad\xff\"}]") << false;
        QTest::newRow("a control character in a text") << QByteArray(",{\"id\":\"bad\x01\"}]") << false;
        QTest::newRow("cut short") << QByteArray(",{\"id\":\"bad\"") << false;
        QTest::newRow("something after the list") << QByteArray("]{}") << false;
    }

    void catchUpOfABrokenAnswer()
    {
        QFETCH(QByteArray, tail);
        QFETCH(bool, counted);
        const QString peer = QStringLiteral("caught-") + QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
        const auto unreadOf = [&](qsizetype i) {
            return "{\"id\":\"" + peer.toUtf8() + "-" + QByteArray::number(i) + "\",\"sender_id\":\"" + peer.toUtf8()
                   + "\",\"receiver_id\":\"self\",\"content\":\"{}\",\"created_at\":\"2026-01-01T10:00:00Z\"}";
        };
        ConversationList& conversations = session->conversations();
        server.answer(QStringLiteral("/messages/history"), list(3, unreadOf));
        test::await(conversations.catchUp(peer));
        QCOMPARE(conversations.unreadCount(peer), 3);
        test::await(session->steps().drained());
        test::await(session->localStore().flush());
        QCOMPARE(test::await(session->localStore().chatMessageCount(peer)), qsizetype(3));

        QByteArray body = list(5, unreadOf);
        body.chop(1);
        server.answer(QStringLiteral("/messages/history"), body + tail);
        test::await(conversations.catchUp(peer));
        QCOMPARE(conversations.unreadCount(peer), counted ? 5 : 3);
        // Counted, the answer is refused where it is laid; not, it is refused before.
        QCOMPARE(logged(QStringLiteral("Unread messages of %1 not counted").arg(peer)), !counted);
        QCOMPARE(logged(QStringLiteral("History of %1 not read").arg(peer)), counted);
        test::await(session->steps().drained());
        test::await(session->localStore().flush());
        QCOMPARE(test::await(session->localStore().chatMessageCount(peer)), qsizetype(3));
    }

    // A list answer is read on a worker: the event loop turns while an entry is being read, and
    // what comes back, with the log's lines about the rest, is what reading it in place gives.
    void readOffTheEventLoop()
    {
        const QByteArray body = "[" + user(0) + "," + user(0) + ",7,{\"id\":\"\",\"display_name\":\"Без id\"}," + user(1) + "," + user(2) + "," + user(3) + "]";
        QTimer loop;
        loop.setInterval(2);
        connect(&loop, &QTimer::timeout, this, [] {
            if (g_readerWaits && g_loopTurned.available() == 0)
                g_loopTurned.release();
        });
        loop.start();
        const QList<AppUser> offLoop =
            test::await(api::readEntriesOffLoop(body, &readWaitingForTheLoop, QStringLiteral("friend"), {3}));
        QVERIFY(!g_loopHeld);
        QVERIFY(g_readerThread.load() != QThread::currentThread());
        QCOMPARE(idsOf(offLoop), (QStringList{QStringLiteral("u0"), QStringLiteral("u1"), QStringLiteral("u2")}));
        QVERIFY(logged(QStringLiteral("Skipped record 2 of a friend list: not a JSON object")));
        QVERIFY(logged(QStringLiteral("Skipped record 3 of a friend list: empty id")));
        QVERIFY(logged(QStringLiteral("A list answer of 7 friend entries repeated 1 ids")));
        QVERIFY(logged(QStringLiteral("A list answer of 7 friend entries is over the limit of 3: the 1 last are dropped")));
        QCOMPARE(idsOf(api::readEntries(body, &AppUser::fromJson, QStringLiteral("friend"), {3})), idsOf(offLoop));
        // An answer that is no list fails as it does in place.
        QVERIFY_THROWS_EXCEPTION(FormatError, test::await(api::readEntriesOffLoop(QByteArray("{}"), &AppUser::fromJson,
                                                                                   QStringLiteral("friend"), {3})));
    }

    // The friends screen refreshes the requests while it is shown; answers like the last one
    // keep the kept lists where they are and refill no rows. A changed answer shows.
    void liveRefreshRefillsNothingUnchanged()
    {
        server.answer(QStringLiteral("/friends/requests"), list(limits::kMaxFriendRequests + 40, request));
        server.answer(QStringLiteral("/friends/requests/outgoing"), list(3, [](qsizetype i) { return request(900000 + i); }));
        Friends& friends = session->friends();
        PageStack stack;
        Navigator nav(&stack);
        auto* screen = new FriendsScreen(*session, nav, {{QStringLiteral("embedded"), true}});
        stack.addWidget(screen);
        stack.resize(900, 700);
        stack.show();
        QTRY_COMPARE(friends.incoming().size(), limits::kMaxFriendRequests);
        QCOMPARE(friends.outgoing().size(), 3);
        QTRY_COMPARE(screen->incomingModel()->rowCount(), int(limits::kMaxFriendRequests));
        QTRY_VERIFY(!friends.isLoadingRequests());

        const FriendRequestInfo* kept = friends.incoming().constData();
        QSignalSpy changed(&friends, &Friends::requestsChanged);
        QSignalSpy refilled(screen->incomingModel(), &QAbstractItemModel::modelReset);
        const int asked = server.requests(QStringLiteral("/friends/requests"));
        friends.setLiveRefreshInterval(20);
        QTRY_VERIFY(server.requests(QStringLiteral("/friends/requests")) >= asked + 4);
        QTRY_VERIFY(!friends.isLoadingRequests());
        QCOMPARE(changed.count(), 0);
        QCOMPARE(refilled.count(), 0);
        QCOMPARE(friends.incoming().constData(), kept);

        server.answer(QStringLiteral("/friends/requests"), list(2, request));
        QTRY_COMPARE(screen->incomingModel()->rowCount(), 2);
        QVERIFY(changed.count() >= 1);
        friends.setLiveRefreshInterval(Friends::kLiveRefreshMs);
        delete screen;
    }
};

QTEST_MAIN(TestListBounds)
#include "test_list_bounds.moc"
