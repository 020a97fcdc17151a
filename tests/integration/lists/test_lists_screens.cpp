// The chats list, the friends screen and the channel screen as widgets over real sessions (one
// folder, one root per user: three devices) against the real server.

#include "app_fixture.h"
#include "await_task.h"
#include "test_server.h"

#include "base/spawn.h"
#include "core/app_root.h"
#include "core/session.h"
#include "data/account.h"
#include "data/channel_feed.h"
#include "data/channels.h"
#include "data/chat_history.h"
#include "data/connection_state.h"
#include "data/conversation_list.h"
#include "data/friends.h"
#include "history_view/history_view.h"
#include "net/ws_client.h"
#include "screens/channels/channel_screen.h"
#include "media/voice_note_recorder.h"
#include "screens/chat/attachment_files.h"
#include "screens/common/error_texts.h"
#include "screens/common/list_pieces.h"
#include "screens/friends/friends_screen.h"
#include "screens/lists/chats_list_delegate.h"
#include "screens/lists/chats_list_view.h"
#include "shell/navigation.h"
#include "storage/local_store_service.h"
#include "test_shots.h"
#include "theme/app_theme.h"
#include "widgets/qel_button.h"
#include "widgets/qel_overlay.h"
#include "widgets/qel_search_bar.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>

using namespace qel;

namespace {

// A watcher of the friend requests that is never in sight and counts how often the live refresh
// asked whether it is: each question is one tick of it.
class HiddenWatcher : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool visible READ isVisible)
public:
    // Mutable because the property getter is const and still has to record each read.
    mutable int asked = 0;
    bool isVisible() const
    {
        // The count goes up on every read of the property, so a test can wait for `asked >= 1` as
        // proof that a refresh tick has looked at its watchers.
        ++asked;
        return false;
    }
};

// One device: a root over its own folder with the user's session as the current one.
struct Device {
    // The members are destroyed from the last to the first: the navigator goes before the page
    // stack it points to, and the session reference before the root.
    std::unique_ptr<AppRoot> root;
    // The device's own reference keeps the session alive even after the root has let go of it. A
    // test that checks the session's end has to reset this one first, as failureViews does.
    std::shared_ptr<Session> session;
    PageStack stack;
    std::unique_ptr<Navigator> nav;

};

// Collects the text of each snack bar that is a descendant of `host` at this moment. When the
// window has an overlay layer, pass the window and not the list, or bars parented to the overlay
// are missed.
QStringList shownSnacks(QWidget* host)
{
    QStringList out;
    for (QelSnackBar* bar : host->findChildren<QelSnackBar*>())
        out << bar->text();
    return out;
}

// The icon of the bar that reads `text`; empty when none shows it.
QString snackIcon(QWidget* host, const QString& text)
{
    // The first bar with this text decides, so two bars with equal text and different icons cannot
    // be told apart here.
    for (QelSnackBar* bar : host->findChildren<QelSnackBar*>())
        if (bar->text() == text)
            return bar->icon();
    return {};
}

// Drags the list down past its top with the left button held and lets go, as a user pulls it.
void pullDown(QAbstractScrollArea* list)
{
    // A scroll area receives its mouse input through the viewport, so the gesture is sent there
    // and its coordinates are the viewport's.
    QWidget* area = list->viewport();
    // sendEvent delivers at once, without the event loop. By the time pullDown returns, the list
    // has handled the whole gesture but no network answer has been processed yet;
    // pullToRefreshReloads relies on this to catch the indicator while it is visible.
    const auto send = [area](QEvent::Type type, qreal y, Qt::MouseButtons held) {
        const QPointF at(area->width() / 2.0, y);
        QMouseEvent e(type, at, area->mapToGlobal(at), Qt::LeftButton, held, Qt::NoModifier);
        QApplication::sendEvent(area, &e);
    };
    send(QEvent::MouseButtonPress, 20, Qt::LeftButton);
    // Seven moves at y = 20, 60, 100 and so on up to 260: the pointer travels 240 pixels in steps,
    // as a drag does, and not in one jump.
    for (int y = 20; y <= 260; y += 40)
        send(QEvent::MouseMove, y, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, 260, Qt::NoButton);
}

// Packs the channel under the "channel" key, the form in which ChannelScreen takes its arguments.
// The channel travels by value inside the QVariant.
Navigator::Args channelArgs(const ChannelInfo& channel)
{
    return {{QStringLiteral("channel"), QVariant::fromValue(channel)}};
}

// Reads the display text of column 0 from top to bottom. Section captions and the blank spacer are
// rows too, so they count in the expected lists and in row numbers; the spacer shows up as an
// empty string.
QStringList rowTexts(const QAbstractItemModel* model)
{
    QStringList out;
    for (int i = 0; i < model->rowCount(); ++i)
        out << model->index(i, 0).data().toString();
    return out;
}

// Encodes a small filled square in memory through a buffer that writes straight into `bytes`, so
// the upload gets a real PNG without a file on disk.
QByteArray pngBytes()
{
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::magenta);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Builds a message for the local store alone; the server does not know it. A negative `secondsAgo`
// puts it in the future: -60 gives a time one minute ahead of the clock.
ChatMessage storedMessage(const QString& id, const QString& from, const QString& to, qint64 secondsAgo)
{
    ChatMessage m;
    m.id = id;
    m.senderId = from;
    m.receiverId = to;
    // The content is an empty JSON object because the readable text is handed to saveChatHistory
    // separately, keyed by the message id.
    m.content = QStringLiteral("{}");
    // The clock counts in microseconds, hence the factor of 1000000 for each second.
    m.createdAt = IsoTime(IsoTime::nowUtc().microsSinceEpoch() - secondsAgo * 1000000, true);
    return m;
}

}  // namespace

// Runs the real screens against one test server shared by the whole class, while each test gets a
// new folder and new devices. Tests create users on the server, open devices for them, build
// widgets on a device's session and navigator, then drive them by clicks or direct calls and watch
// the navigator's signals. Answers arrive through the event loop, so results that depend on them
// are polled or awaited. Widgets must be gone before cleanup releases the sessions they refer to.
class TestListsScreens : public QObject {
    Q_OBJECT
    std::unique_ptr<TestServer> server;
    // Replaced before every test, so nothing a device stored can be read by the next one.
    std::unique_ptr<QTemporaryDir> dir;
    // Devices are held by pointer because device() hands out references: a growing vector moves
    // the pointers and leaves the devices where they are.
    std::vector<std::unique_ptr<Device>> devices;
    // Not reset between tests: the server keeps its users for the whole run, so a number used
    // twice would ask for a login that is already taken.
    int counter = 0;

    // Creates a user with a login of its own: the first call gives "scr1" with the username
    // "user_1". A username passed in has to be unique across all tests of this class, because they
    // share the server.
    TestUser newUser(const QString& name, const QString& username = {})
    {
        const int n = ++counter;
        const TestUser u = server->createUser(QStringLiteral("scr%1").arg(n), {}, QStringLiteral("password123"), name,
                                              username.isEmpty() ? QStringLiteral("user_%1").arg(n) : username);
        // QVERIFY returns without a value and so cannot be used in a function that returns one;
        // qFatal ends the whole run instead.
        if (!u.isValid())
            qFatal("could not create a test user");
        return u;
    }

    // Opens a device in one of two ways. Without an address it signs in to the shared server and,
    // if `connect` is set, waits until the socket is up. With an address it opens the session
    // directly on the root and leaves the socket alone, so `connect` has no effect. The reference
    // returned is good until cleanup.
    Device& device(const TestUser& user, const QString& serverAddress = {}, bool connect = true)
    {
        auto d = std::make_unique<Device>();
        // The folder is numbered by the devices already open, dev0, dev1 and so on, so two devices
        // of one test do not share a store.
        d->root = test::makeRoot(dir->path() + QStringLiteral("/dev%1").arg(devices.size()),
                                 serverAddress.isEmpty() ? server->address() : serverAddress);
        d->nav = std::make_unique<Navigator>(&d->stack);
        // The source asks the root at each call, so the navigator follows a sign-out or a new
        // session. Capturing the raw pointer works because moving the device into the vector does
        // not move the root itself.
        d->nav->setSessionSource([root = d->root.get()] { return root->session(); });
        if (serverAddress.isEmpty()) {
            d->session = test::openSession(*d->root, user);
            if (connect) {
                d->session->connectSocket();
                // The tests expect live posts and presence, so the device is not handed out before
                // its socket is connected.
                if (!QTest::qWaitFor([&] { return d->session->connection().isConnected(); }, 5000))
                    qFatal("the socket did not connect");
            }
        } else {
            // Only the id is filled in. Code that reads the user's names on such a device has to
            // cope with their absence.
            AppUser record;
            record.id = user.id;
            d->session = test::await(d->root->openSession(user.token, record, false));
        }
        // The local pointer is empty after this move, so the device is reached through the vector
        // from here on.
        devices.push_back(std::move(d));
        return *devices.back();
    }

    // Keeps the widget's own type, so a `new` expression can be wrapped and assigned in one line.
    // The caller still owns the widget and deletes it, unless it hands it to a page stack.
    template<typename W>
    static W* show(W* w)
    {
        // A fixed size before showing gives the rows a real layout; the clicks are aimed by
        // rectangles that come from it.
        w->resize(760, 900);
        w->show();
        return w;
    }

    // Creates a group or a channel owned by the token's user and returns it as the server
    // describes it, with the id and the invite code that join() needs.
    ChannelInfo createChannel(const TestUser& owner, const QString& name, bool isChannel)
    {
        const TestReply r = server->request("POST", QStringLiteral("/channels"),
                                            QJsonObject{{"name", name}, {"is_channel", isChannel}}, owner.token);
        if (r.status != 201)
            qFatal("could not create a channel");
        return ChannelInfo::fromJson(r.object());
    }

    // Joins through the server alone, so an open device learns of it only by its own loading. A
    // failed comparison leaves just this helper: the calling test runs on, already marked as
    // failed.
    void join(const TestUser& user, const ChannelInfo& channel)
    {
        QCOMPARE(server->request("POST", QStringLiteral("/channels/join"), QJsonObject{{"invite_code", channel.inviteCode}},
                                 user.token)
                     .status,
                 200);
    }

private Q_SLOTS:
    void initTestCase()
    {
        AppTheme::apply();  // the icon fonts among the rest
        // Registered so that signal spies can keep these types as arguments and the tests can read
        // them back with value<T>().
        qRegisterMetaType<qel::Section>();
        qRegisterMetaType<qel::AppUser>();
        qRegisterMetaType<qel::ChannelInfo>();
        // Started once for all tests. Users, friendships and channels pile up on it, which is why
        // each test makes its own.
        server = std::make_unique<TestServer>();
        // When this fails, Qt Test runs none of the test functions, so they need no check of their
        // own for a missing server.
        QVERIFY2(server->isRunning(), qPrintable(server->errorString()));
    }

    // Runs before each data row as well as before each plain test; replacing the pointer removes
    // the previous folder.
    void init() { dir = std::make_unique<QTemporaryDir>(); }

    // Runs after each test, failed ones included, and takes the devices apart in a fixed order:
    // pending page deletions, the session reference, then the root.
    void cleanup()
    {
        for (auto& d : devices) {
            // Pages retired with a deferred delete may still refer to the session. They are
            // destroyed here, because the event loop may not run again before the session goes.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            // Dropped before the root closes, so that this device's reference does not keep the
            // session alive past its root.
            d->session.reset();
            test::closeRoot(d->root);
        }
        // Cleared only after every root has closed. It also starts the folder numbers at dev0
        // again for the next test.
        devices.clear();
    }

    // The filters of the list, on the text as typed.
    void filters_data()
    {
        // Each row gives a query, a category as its number and the complete list of row texts
        // expected, captions and spacer included.
        QTest::addColumn<QString>("query");
        QTest::addColumn<int>("category");
        QTest::addColumn<QStringList>("rows");
        // Split at the bars, so the double bar yields the empty string of the spacer between the
        // two sections.
        const QString all = QStringLiteral("Избранное|КАНАЛЫ И ГРУППЫ|Новости|Команда||ЛИЧНЫЕ ДИАЛОГИ|Анна|@boris_k");
        QTest::newRow("all") << QString() << 0 << all.split(u'|');
        // With one category chosen the section captions go away, since there is nothing left to
        // tell apart.
        QTest::newRow("personal") << QString() << 1 << QStringList{"Избранное", "Анна", "@boris_k"};
        // The spacer after the channels stays even though no section follows it, so the expected
        // list ends in an empty string.
        QTest::newRow("channels") << QString() << 2 << QStringList{"Новости", "Команда", ""};
        QTest::newRow("first letters of the notes") << QStringLiteral("Избр") << 0 << QStringList{"Избранное"};
        QTest::newRow("saved in capitals") << QStringLiteral("SAVED") << 0 << QStringList{"Избранное"};
        // The notes answer to the word "saved" as well as to their shown title, and a part of it
        // is enough: "ave" is inside "saved".
        QTest::newRow("a middle part of saved") << QStringLiteral("ave") << 0 << QStringList{"Избранное"};
        QTest::newRow("username in capitals") << QStringLiteral("BORIS") << 0 << QStringList{"@boris_k"};
        QTest::newRow("description") << QStringLiteral("релизы") << 0
                                     << QStringList{"КАНАЛЫ И ГРУППЫ", "Новости", ""};
        // "ком" is found in "Команда": letter case is ignored for Cyrillic too.
        QTest::newRow("channels only, by name") << QStringLiteral("ком") << 2 << QStringList{"Команда", ""};
        QTest::newRow("blanks are not trimmed") << QStringLiteral("  ") << 0 << QStringList{};
        // The caption of the personal section appears only beside a channel section. Here no
        // channel matches, so the friend stands alone.
        QTest::newRow("friends only without captions") << QStringLiteral("Анна") << 0 << QStringList{"Анна"};
    }

    // Feeds the model directly, without a session, a view or the server, so only the filtering
    // itself is under test.
    void filters()
    {
        QFETCH(QString, query);
        QFETCH(int, category);
        QFETCH(QStringList, rows);
        ChatsListModel model;
        model.setSelfId(QStringLiteral("me"));
        AppUser anna;
        anna.id = QStringLiteral("a");
        anna.displayName = QStringLiteral("Анна");
        AppUser boris;
        boris.id = QStringLiteral("b");
        // Boris has no display name, so his row falls back to the username with an "@" in front.
        // Anna is the opposite case, with a display name and no username.
        boris.username = QStringLiteral("boris_k");
        ChannelInfo news;
        news.id = QStringLiteral("n");
        news.name = QStringLiteral("Новости");
        // The query "релизы" matches this description and nothing in the name "Новости", so that
        // data row shows that descriptions are searched.
        news.description = QStringLiteral("Релизы и планы");
        news.isChannel = true;
        ChannelInfo team;
        team.id = QStringLiteral("t");
        team.name = QStringLiteral("Команда");
        model.setLists({anna, boris}, {news, team});
        model.setFilter(query, ChatCategory(category));
        QCOMPARE(rowTexts(&model), rows);
        // The empty state belongs to the channels category. The query of two blanks leaves no rows
        // in category 0 and must still report false; createAndJoin covers the true case.
        QCOMPARE(model.showsEmptyState(), rows.isEmpty() && category == 2);
    }

    // Covers the pure text helpers. The short "уч." keeps one form for 1 and for 12, while the
    // information sheet of a channel declines the full word.
    void subtitlesAndLinks()
    {
        ChannelInfo c;
        c.isChannel = true;
        c.memberCount = 1;
        QCOMPARE(channelSubtitle(c), QStringLiteral("Канал • 1 уч."));
        c.isChannel = false;
        c.memberCount = 12;
        QCOMPARE(channelSubtitle(c), QStringLiteral("Группа • 12 уч."));
        AppUser u;
        // Without a user, and likewise for a user without a username, the link ends in "qel", so
        // there is a complete address to copy in both cases.
        QCOMPARE(ChatsListView::inviteLink(nullptr), ChatsListView::inviteBaseAddress() + QStringLiteral("/u/qel"));
        QCOMPARE(ChatsListView::inviteLink(&u), ChatsListView::inviteBaseAddress() + QStringLiteral("/u/qel"));
        u.username = QStringLiteral("anna_k");
        QCOMPARE(ChatsListView::inviteLink(&u), ChatsListView::inviteBaseAddress() + QStringLiteral("/u/anna_k"));
        // The base address is not pinned to a value here, only to being a web address, and the
        // comparisons above build on whatever it is.
        QVERIFY(ChatsListView::inviteBaseAddress().startsWith(QLatin1String("http")));
    }

    void failureTexts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("kind");
        QTest::newRow("expired session") << kSessionExpiredText << int(LoadFailure::expired);
        // The text holds both marks. The 401 has to win, because a new sign-in is the way out of
        // it and a retry is not.
        QTest::newRow("401 beside a socket error") << QStringLiteral("401 Connection refused") << int(LoadFailure::expired);
        QTest::newRow("refused") << QStringLiteral("Connection refused") << int(LoadFailure::unreachable);
        // The client's own sentence about the connection counts as `other`, though it tells of the
        // same trouble as "Connection refused": the kind depends on the wording of the text.
        QTest::newRow("the client's own text") << kConnectionText << int(LoadFailure::other);
        QTest::newRow("server text") << QStringLiteral("Ошибка 500") << int(LoadFailure::other);
    }

    void failureTexts()
    {
        QFETCH(QString, text);
        QFETCH(int, kind);
        // Compared as integers, the form in which the data table carries the enum.
        QCOMPARE(int(classifyLoadFailure(text)), kind);
    }

    // Anna's list: the rows from the server, a tap opens what it shows, the search finds the
    // stored messages (a stranger's too) and opens the chat at the hit, an older text's hits
    // never replace a newer one's.
    // A message from `from` to `to`, sent over a socket of its own, as the server keeps it.
    ChatMessage messageOnServer(const TestUser& from, const TestUser& to)
    {
        // Qt Test runs only slots without parameters, so this helper is not taken for a test
        // although it stands among them.
        QWebSocket socket;
        socket.open(server->wsUrl(from.token));
        if (!QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 5000))
            qFatal("the sender's socket did not connect");
        // Only the type, the receiver and a content are sent; the server takes the sender from the
        // token of the socket and adds the id and the time.
        socket.sendTextMessage(QString::fromUtf8(
            QJsonDocument(QJsonObject{{"type", "send"}, {"receiver_id", to.id}, {"content", "{}"}}).toJson(QJsonDocument::Compact)));
        QJsonArray history;
        const auto stored = [&] {
            // Sending gives no answer that is read here, so the receiver's history is polled until
            // the message is in it. The history is asked with the receiver's token and names the
            // sender as the other side.
            history = server->request("GET", QStringLiteral("/messages/history?with=%1").arg(from.id), {}, to.token).array();
            return !history.isEmpty();
        };
        if (!QTest::qWaitFor(stored, 5000))
            qFatal("the server did not keep the message");
        // Returns the first message of the pair's history, so the two users must not have written
        // to each other before.
        return ChatMessage::fromJson(history.first().toObject());
    }

    void chatsListOpensRowsAndSearches()
    {
        const TestUser anna = newUser(QStringLiteral("Анна")), boris = newUser(QStringLiteral("Борис"), QStringLiteral("boris_k"));
        // Made before the device opens, so the friendship is part of the list's first load.
        QVERIFY(server->makeFriends(anna, boris));
        const ChannelInfo news = createChannel(anna, QStringLiteral("Новости"), true);
        Device& a = device(anna);
        // Boris's message is the server's: the list's catch-up lays his history over the rows.
        // The stranger's is newer, as the hits are listed newest first.
        const ChatMessage fromBoris = messageOnServer(boris, anna);
        // The search works on the readable texts kept in the local store. The message content
        // stays "{}", so the text is stored beside it under the message id.
        test::await(a.session->localStore().saveChatHistory(
            boris.id, {fromBoris}, {{fromBoris.id, QStringLiteral("встречаемся у метро в шесть")}}));
        // The time lies one minute ahead of the clock, so this hit sorts before Boris's message,
        // which the server stamped a moment ago.
        test::await(a.session->localStore().saveChatHistory(
            QStringLiteral("stranger"), {storedMessage(QStringLiteral("m2"), QStringLiteral("stranger"), anna.id, -60)},
            {{QStringLiteral("m2"), QStringLiteral("какое метро?")}}));

        auto* view = show(new ChatsListView(*a.session, *a.nav, {}));
        // Both checks poll: the body can turn into a list before all of the rows are in.
        QTRY_COMPARE(view->body(), ChatsListView::Body::list);
        QTRY_COMPARE(rowTexts(view->model()),
                     (QStringList{"Избранное", "КАНАЛЫ И ГРУППЫ", "Новости", "", "ЛИЧНЫЕ ДИАЛОГИ", "Борис"}));
        // The spies start after the loading, so they hold only what the taps below cause.
        QSignalSpy chats(a.nav.get(), &Navigator::chatRequested);
        QSignalSpy channels(a.nav.get(), &Navigator::channelRequested);
        view->activateRow(0);
        // takeFirst also empties the spy, so each later check reads the signal of its own tap. Row
        // 0 is the notes, which open as a chat of the user with herself.
        QCOMPARE(chats.takeFirst().at(0).value<AppUser>(), AppUser::savedMessages(anna.id));
        view->activateRow(2);
        QCOMPARE(channels.takeFirst().at(0).value<ChannelInfo>().id, news.id);
        // A click on the row itself.
        QListView* list = view->listView();
        // Row 5 is Boris, counted with the notes, two captions, the channel and the spacer above
        // him. visualRect is in viewport coordinates, the ones a click needs.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(view->model()->index(5, 0)).center());
        QCOMPARE(chats.takeFirst().at(0).value<AppUser>().id, boris.id);
        // The height the delegate states for a friend row has to be the one the list lays out, or
        // hit areas worked out from it would drift from the rows.
        QCOMPARE(ChatsListDelegate::heightOf(int(ChatsListModel::Kind::friendChat)),
                 list->visualRect(view->model()->index(5, 0)).height());

        // The open chat is marked; its presence dot follows the socket.
        a.nav->setSelection(boris.id, {});
        QVERIFY(view->model()->isSelected(5));
        QVERIFY(!view->model()->isSelected(0));

        // The capitals find both stored texts, though these are written in small letters. Awaiting
        // the task means the hits are in the model when it returns.
        test::await(view->onSearchChanged(QStringLiteral("МЕТРО")));
        QStringList rows = rowTexts(view->model());
        // Only the last three rows are compared, as the hits stand at the end of the list. The
        // stranger has no known profile, so a general word takes the place of the name.
        QCOMPARE(rows.mid(rows.size() - 3),
                 (QStringList{"НАЙДЕННЫЕ СООБЩЕНИЯ (2)", "@Пользователь", "Борис"}));
        // The hits run from new to old, so the last row is Boris's message.
        const int hit = int(rows.size()) - 1;
        view->activateRow(hit);
        const QList<QVariant> opened = chats.takeFirst();
        QCOMPARE(opened.at(0).value<AppUser>().id, boris.id);
        // The second argument of the signal is the message at which the chat should open; tapping
        // a friend row needs no such place.
        QCOMPARE(opened.at(1).toString(), fromBoris.id);

        // Typed over before the first search ended: only the newer text's hits stay.
        QCoro::Task<> first = view->onSearchChanged(QStringLiteral("метро"));
        // The first search began running when it was called and is still held in `first`. This one
        // starts over it, and "шесть" occurs only in Boris's text, so exactly one hit is right.
        test::await(view->onSearchChanged(QStringLiteral("шесть")));
        // The older search is awaited too, before the rows are read. Otherwise its late answer
        // could come after the checks and go unseen.
        test::await(std::move(first));
        rows = rowTexts(view->model());
        QCOMPARE(rows.last(), QStringLiteral("Борис"));
        QVERIFY(rows.contains(QStringLiteral("НАЙДЕННЫЕ СООБЩЕНИЯ (1)")));
        // Three blanks ask for no message search, so the section with its caption disappears.
        test::await(view->onSearchChanged(QStringLiteral("   ")));
        QVERIFY(!rowTexts(view->model()).join(u'|').contains(QStringLiteral("НАЙДЕННЫЕ")));

        // The personal link goes to the clipboard.
        view->copyInviteLink();
        // The expected link uses the same fallback as inviteLink, because the username is
        // optional.
        QCOMPARE(QGuiApplication::clipboard()->text(), ChatsListView::inviteBaseAddress() + QStringLiteral("/u/") +
                                                           a.session->account().user().username.value_or(QStringLiteral("qel")));
        QVERIFY(shownSnacks(view).contains(QStringLiteral("Ссылка-приглашение скопирована в буфер")));
        QCOMPARE(snackIcon(view, QStringLiteral("Ссылка-приглашение скопирована в буфер")), QStringLiteral("check_circle"));
        // Deleted here because the view refers to the session that cleanup is about to release.
        delete view;
    }

    // Creating checks the name first; joining by a wrong code keeps the dialog; a good code
    // reloads the list and then opens the channel. With no channels, the "channels" category
    // shows the empty state, whose button leads to the friends.
    void createAndJoin()
    {
        // Boris gets no device. He exists only on the server, to own a group that Anna can join by
        // its code.
        const TestUser anna = newUser(QStringLiteral("Анна")), boris = newUser(QStringLiteral("Борис"));
        const ChannelInfo team = createChannel(boris, QStringLiteral("Команда"), false);
        Device& a = device(anna);
        auto* view = show(new ChatsListView(*a.session, *a.nav, {}));
        QTRY_COMPARE(view->body(), ChatsListView::Body::list);
        view->setCategory(ChatCategory::channels);
        // Compared without waiting: changing the category filters rows already loaded and needs no
        // request.
        QCOMPARE(view->body(), ChatsListView::Body::empty);
        QSignalSpy sections(a.nav.get(), &Navigator::sectionRequested);
        auto* find = view->findChild<QelButton*>(QStringLiteral("FindPeopleButton"));
        QTest::mouseClick(find, Qt::LeftButton);
        QCOMPARE(sections.size(), 1);
        QCOMPARE(sections.first().at(0).value<Section>(), Section::friends);

        QSignalSpy channels(a.nav.get(), &Navigator::channelRequested);
        // The guarded pointer turns null when the dialog is destroyed, which is how the test sees
        // that it closed. The argument true asks for a channel and not a group.
        QPointer<QelModal> create = view->showCreateChannelDialog(true);
        QVERIFY(create);
        auto* createButton = create->findChild<QelButton*>(QStringLiteral("CreateButton"));
        create->findChild<QLineEdit*>(QStringLiteral("NameField"))->setText(QStringLiteral("   "));
        QTest::mouseClick(createButton, Qt::LeftButton);
        // A button that is not loading right after the click shows that the blank name was stopped
        // before any request began.
        QVERIFY(!createButton->isLoading());
        // The blanks around the name are cut off and the tags stay as typed: a name is plain text,
        // not markup.
        create->findChild<QLineEdit*>(QStringLiteral("NameField"))->setText(QStringLiteral("  <i>Новости</i> "));
        QTest::mouseClick(createButton, Qt::LeftButton);
        QTRY_COMPARE(channels.size(), 1);
        // By the time the channel opens, the dialog has to be gone already, so this is not polled.
        QVERIFY(!create);
        const ChannelInfo created = channels.takeFirst().at(0).value<ChannelInfo>();
        QCOMPARE(created.name, QStringLiteral("<i>Новости</i>"));
        QVERIFY(!created.description);
        QVERIFY(created.isChannel);
        // The channels category is still chosen, so there is no caption, just the new channel and
        // the spacer after it.
        QCOMPARE(rowTexts(view->model()), (QStringList{"<i>Новости</i>", ""}));

        QPointer<QelModal> joinDialog = view->showJoinChannelDialog();
        auto* code = joinDialog->findChild<QLineEdit*>(QStringLiteral("CodeField"));
        auto* joinButton = joinDialog->findChild<QelButton*>(QStringLiteral("JoinButton"));
        code->setText(QStringLiteral("qel-wrong"));
        QTest::mouseClick(joinButton, Qt::LeftButton);
        // The click sets the button loading, and the refusal frees it. Only after that does it
        // make sense to check that the dialog is still open.
        QTRY_VERIFY(!joinButton->isLoading());
        QVERIFY(joinDialog);
        QVERIFY(!shownSnacks(view).isEmpty());
        // The blanks around the code stand for a careless paste and must not spoil it.
        code->setText(QStringLiteral("  ") + team.inviteCode + QStringLiteral(" "));
        QTest::mouseClick(joinButton, Qt::LeftButton);
        // The spy was emptied when the created channel was taken, so this one signal is the
        // join's.
        QTRY_COMPARE(channels.size(), 1);
        QCOMPARE(channels.first().at(0).value<ChannelInfo>().id, team.id);
        QVERIFY(!joinDialog);
        // Sorted before comparing, because the order of the two entries is not what this test is
        // about. The spacer's empty string comes first after the sort.
        QStringList rows = rowTexts(view->model());
        rows.sort();
        QCOMPARE(rows, (QStringList{"", "<i>Новости</i>", "Команда"}));
        delete view;
    }

    // The main layout makes its lists anew after a key restore, while a dialog the old list
    // opened stays in the window's overlay layer: creating a group or joining a channel there
    // still opens it (the old list is gone by then), and a failure is still told.
    void dialogsOutliveTheirList_data()
    {
        QTest::addColumn<bool>("join");
        QTest::newRow("create a group") << false;
        QTest::newRow("join a channel") << true;
    }
    // Both data rows run the same steps: open the dialog, destroy the list that opened it, then
    // finish the dialog. Nothing after that may depend on the list, which is reached only through
    // a guarded pointer.
    void dialogsOutliveTheirList()
    {
        QFETCH(bool, join);
        const TestUser anna = newUser(QStringLiteral("Анна")), boris = newUser(QStringLiteral("Борис"));
        const ChannelInfo team = createChannel(boris, QStringLiteral("Команда"), false);
        Device& a = device(anna);
        QWidget window;
        window.resize(760, 900);
        // The layer is a plain widget recognised by its object name. It belongs to the window and
        // not to the list, so dialogs placed in it survive the list.
        auto* overlay = new QWidget(&window);
        overlay->setObjectName(QStringLiteral("OverlayLayer"));
        QPointer<ChatsListView> view = new ChatsListView(*a.session, *a.nav, {}, &window);
        view->resize(window.size());
        window.show();
        // No layout manages the layer, so it is stretched over the window and raised above the
        // list by hand.
        overlay->setGeometry(window.rect());
        overlay->raise();
        QTRY_COMPARE(view->body(), ChatsListView::Body::list);

        QPointer<QelModal> dialog = join ? view->showJoinChannelDialog() : view->showCreateChannelDialog(false);
        // Checks that the dialog really lives in the layer. Were it a child of the list, it would
        // be destroyed along with it below.
        QVERIFY(dialog && dialog->parentWidget() == overlay);
        retirePage(view);
        // The retired page is deleted through a deferred event, which is delivered here at once
        // instead of waiting for the event loop.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!view);
        QVERIFY(dialog);

        QLineEdit* field = dialog->findChild<QLineEdit*>(join ? QStringLiteral("CodeField") : QStringLiteral("NameField"));
        auto* button = dialog->findChild<QelButton*>(join ? QStringLiteral("JoinButton") : QStringLiteral("CreateButton"));
        if (join) {
            field->setText(QStringLiteral("qel-wrong"));
            QTest::mouseClick(button, Qt::LeftButton);
            // The wrong code is refused after the list is gone, so the snack bar has to find its
            // place through the window.
            QTRY_VERIFY(!button->isLoading());
            QVERIFY(dialog);
            QVERIFY(!shownSnacks(&window).isEmpty());
        }
        // Started after the refused attempt, so the one signal expected below belongs to the
        // attempt that succeeds.
        QSignalSpy channels(a.nav.get(), &Navigator::channelRequested);
        field->setText(join ? team.inviteCode : QStringLiteral("Команда 2"));
        QTest::mouseClick(button, Qt::LeftButton);
        QTRY_COMPARE(channels.size(), 1);
        QVERIFY(!dialog);
        const ChannelInfo opened = channels.first().at(0).value<ChannelInfo>();
        QCOMPARE(opened.name, join ? team.name : QStringLiteral("Команда 2"));
        // The session's own list holds the channel, not just the signal: the reload went through
        // the session and did not need the destroyed view.
        QVERIFY(a.session->conversations().channels().contains(opened));
    }

    // The user signs out while a group is being created (its answer held), or while the list
    // reloads before the group opens, and the next user signs in: nothing of the first user's
    // opens or shows in the next one's pages.
    void signedOutWhileAGroupIsCreated_data()
    {
        // The HTTP method selects the moment of the sign-out: POST stops the creation itself, GET
        // lets it pass and stops the list's reload after it.
        QTest::addColumn<QByteArray>("held");
        QTest::newRow("the create request") << QByteArray("POST");
        QTest::newRow("the list's reload") << QByteArray("GET");
    }
    // Signs out at a moment when one request is certainly unanswered, lets the next user in on the
    // same root, and checks that no channel opens and no snack bar appears.
    void signedOutWhileAGroupIsCreated()
    {
        QFETCH(QByteArray, held);
        // A server of its own: a held request the sign-out cut off before it got there would
        // hold the next test's request.
        TestServer own;
        // The login doubles as the username. Fixed names cannot clash here, since every data row
        // starts with a new server.
        const auto user = [&own](const QString& login, const QString& name) {
            return own.createUser(login, {}, QStringLiteral("password123"), name, login);
        };
        const TestUser anna = user(QStringLiteral("held_anna"), QStringLiteral("Анна"));
        const TestUser boris = user(QStringLiteral("held_boris"), QStringLiteral("Борис"));
        QVERIFY(anna.isValid() && boris.isValid());
        // Passing an address opens the session directly on the root and without a socket; this
        // flow needs plain requests only.
        Device& a = device(anna, own.address());
        QWidget window;
        window.resize(760, 900);
        auto* overlay = new QWidget(&window);
        overlay->setObjectName(QStringLiteral("OverlayLayer"));
        auto* view = new ChatsListView(*a.session, *a.nav, {}, &window);
        view->resize(window.size());
        window.show();
        overlay->setGeometry(window.rect());
        overlay->raise();
        QTRY_COMPARE(view->body(), ChatsListView::Body::list);

        // Set only after the list has loaded, or the first load would use up the held GET. The
        // delay of 20000 ms is well beyond the waits of this test, so the answer cannot come in
        // before the sign-out.
        QCOMPARE(own.request("POST", QStringLiteral("/__test/fail-next"),
                             QJsonObject{{"path", "/channels"}, {"method", QString::fromLatin1(held)}, {"delay_ms", 20000}})
                     .status,
                 200);
        QSignalSpy channels(a.nav.get(), &Navigator::channelRequested);
        QPointer<QelModal> dialog = view->showCreateChannelDialog(false);
        dialog->findChild<QLineEdit*>(QStringLiteral("NameField"))->setText(QStringLiteral("Команда"));
        auto* create = dialog->findChild<QelButton*>(QStringLiteral("CreateButton"));
        QTest::mouseClick(create, Qt::LeftButton);
        // Each case waits for its own sign of the held state. With GET held the dialog closes, as
        // the group exists; with POST held the button goes on loading.
        if (held == "GET")
            QTRY_VERIFY(!dialog);  // created; the reload waits
        else
            QVERIFY(create->isLoading());

        // The device still holds the first session, so the objects the view refers to outlive the
        // sign-out and the view can be deleted at the end.
        test::await(a.root->signOut());
        const std::shared_ptr<Session> next = test::openSession(*a.root, boris);
        // Gives events already queued a chance to run, so that a late signal or snack bar would
        // show up in the checks below.
        QCoreApplication::processEvents();
        QCOMPARE(channels.size(), 0);
        QCOMPARE(shownSnacks(&window), QStringList());
        delete view;
    }

    // A list that cannot load: with nothing stored the error view with its retry; with stored
    // rows the rows and a line that says they are not fresh; an expired session offers a new
    // sign-in, which ends the session.
    void failureViews()
    {
        const TestUser anna = newUser(QStringLiteral("Анна"));
        {
            // This address has no server behind it, so every load fails at the connection. The
            // session opens all the same, because it is built from the user's id and token without
            // asking anyone.
            Device& offline = device(anna, test::kNoServer);
            auto* view = show(new ChatsListView(*offline.session, *offline.nav, {}));
            QTRY_COMPARE(view->body(), ChatsListView::Body::error);
            QCOMPARE(view->errorView()->title(), QStringLiteral("Ошибка загрузки"));
            QCOMPARE(view->errorView()->text(), kConnectionText);
            QCOMPARE(view->errorView()->button()->label(), QStringLiteral("Повторить"));
            // The first list goes before the store is filled; a second one then starts afresh over
            // the same session and finds the stored row.
            delete view;

            AppUser stored;
            stored.id = QStringLiteral("x");
            stored.displayName = QStringLiteral("Сохранённый");
            test::await(offline.session->localStore().saveFriends({stored}));
            auto* again = show(new ChatsListView(*offline.session, *offline.nav, {}));
            // The notice is awaited before the rows are checked: stored rows can show while the
            // load is still running, and only its failure brings the notice.
            QTRY_VERIFY(!again->staleNotice().isEmpty());
            QCOMPARE(again->body(), ChatsListView::Body::list);
            QVERIFY(rowTexts(again->model()).contains(QStringLiteral("Сохранённый")));
            QVERIFY(again->staleNotice().endsWith(kConnectionText));
            delete again;
        }

        TestUser expired = anna;
        // The server is within reach this time but refuses the token, so the failure is of the
        // expired kind and not of the connection kind.
        expired.token = QStringLiteral("not-a-token");
        // No socket is asked for, since the device would otherwise wait for a connection that this
        // token cannot be expected to get, and end the run.
        Device& rejected = device(expired, {}, false);
        auto* view = show(new ChatsListView(*rejected.session, *rejected.nav, {}));
        QTRY_COMPARE(view->body(), ChatsListView::Body::error);
        QCOMPARE(view->errorView()->title(), QStringLiteral("Сессия истекла"));
        QCOMPARE(view->errorView()->button()->label(), QStringLiteral("Войти снова"));
        // The stack takes the view over as its page, so the test does not delete it; going to the
        // login page has to remove it.
        rejected.stack.push(view);
        // A weak reference watches the session without keeping it alive. Together with the reset
        // on the next line it leaves the session to the application's own references.
        std::weak_ptr<Session> before = rejected.root->sessionRef();
        rejected.session.reset();
        QTest::mouseClick(view->errorView()->button(), Qt::LeftButton);
        QTRY_VERIFY(!rejected.root->session());
        QCOMPARE(rejected.nav->topRoute(), routes::login);
        // A depth of 1 shows that the login page replaced the list, so there is no way back to a
        // page of the ended session.
        QCOMPARE(rejected.stack.depth(), 1);
        // Polled, because tasks and pages still finishing may hold the session for a moment after
        // the root has dropped it.
        QTRY_VERIFY(before.expired());
    }

    // Two friends-to-be on two devices: the search with its typing rules, "Добавить", the
    // request arriving on the other side, its acceptance seen on both, presence dots.
    // Pulling the chats list, the friend list or a request list down past its top reloads it
    // from the server; the indicator shows from the release until the reload ends.
    void pullToRefreshReloads()
    {
        const TestUser anna = newUser(QStringLiteral("Анна")), boris = newUser(QStringLiteral("Борис"));
        QVERIFY(server->makeFriends(anna, boris));
        Device& a = device(anna);
        auto* chats = show(new ChatsListView(*a.session, *a.nav, {}));
        QTRY_VERIFY(rowTexts(chats->model()).contains(QStringLiteral("Борис")));
        const TestUser carol = newUser(QStringLiteral("Кэрол"));
        // The friendship is made on the server directly, behind the open list, so the list has to
        // fetch it.
        QVERIFY(server->makeFriends(anna, carol));
        // A short pause, then the row must still be missing. Without this check, an update that
        // came by itself could pass for the work of the pull.
        QTest::qWait(100);
        QVERIFY(!rowTexts(chats->model()).contains(QStringLiteral("Кэрол")));
        auto* list = chats->findChild<QListView*>(QStringLiteral("ChatsList"));
        pullDown(list);
        auto* indicator = list->findChild<QWidget*>(QStringLiteral("PullToRefreshIndicator"));
        // Not polled: the drag is handled within pullDown, and the reload cannot have ended before
        // the event loop runs again.
        QVERIFY(indicator && indicator->isVisible());
        test::saveShot(chats, QStringLiteral("chats_pull_to_refresh"));
        QTRY_VERIFY(rowTexts(chats->model()).contains(QStringLiteral("Кэрол")));
        QTRY_VERIFY(!indicator->isVisible());
        delete chats;

        auto* people = show(new FriendsScreen(*a.session, *a.nav, {{QStringLiteral("embedded"), true}}));
        // The two friends are Boris and Carol; the pull further down has to bring Dave as the
        // third.
        QTRY_COMPARE(people->friendsModel()->rowCount(), 2);
        const TestUser dave = newUser(QStringLiteral("Дэйв"));
        QVERIFY(server->makeFriends(anna, dave));
        pullDown(people->listOf(PersonCard::friendCard));
        QTRY_COMPARE(people->friendsModel()->rowCount(), 3);
        // Tab 2 holds the requests. It is selected first so that its list is visible and laid out
        // when the drag reaches it.
        people->selectTab(2);
        QTRY_COMPARE(people->incomingModel()->rowCount(), 0);
        const TestUser egor = newUser(QStringLiteral("Егор"));
        QCOMPARE(server->request("POST", QStringLiteral("/friends/request"), QJsonObject{{"to_user_id", anna.id}}, egor.token).status,
                 201);
        // As with the chats, the row must not come by itself in this pause. The live refresh keeps
        // its default interval here, unlike in friendsScreenBothSides.
        QTest::qWait(100);
        QCOMPARE(people->incomingModel()->rowCount(), 0);
        pullDown(people->listOf(PersonCard::incoming));
        QTRY_COMPARE(people->incomingModel()->rowCount(), 1);
        delete people;
    }

    void friendsScreenBothSides()
    {
        const TestUser anna = newUser(QStringLiteral("Анна"), QStringLiteral("anna_s")),
                       boris = newUser(QStringLiteral("Борис"), QStringLiteral("boris_s"));
        Device& a = device(anna);
        Device& b = device(boris);
        // Both devices refresh every 150 ms, so a change made on one side reaches the other well
        // within the polling time of the checks.
        a.session->friends().setLiveRefreshInterval(150);
        b.session->friends().setLiveRefreshInterval(150);
        auto* annas = show(new FriendsScreen(*a.session, *a.nav, {{QStringLiteral("embedded"), true}}));
        auto* boriss = show(new FriendsScreen(*b.session, *b.nav, {{QStringLiteral("embedded"), true}}));
        QTRY_COMPARE(annas->friendsPlaceholder(), QStringLiteral("Список друзей пуст"));
        // With no friends the tab shows its bare name. The number appears once there is something
        // to count, as in "Друзья 1" further down.
        QCOMPARE(annas->segmentText(0), QStringLiteral("Друзья"));

        annas->selectTab(1);
        annas->onSearchTextChanged(QStringLiteral("b"));  // one letter: nothing
        QVERIFY(!annas->isSearching());
        // The "@" typed before a username does not get in the way of finding the user.
        annas->onSearchTextChanged(QStringLiteral("@boris_s"));
        QTRY_COMPARE(rowTexts(annas->resultsModel()), QStringList{QStringLiteral("Борис")});
        QCOMPARE(annas->resultsModel()->resultAction(annas->resultsModel()->person(0).user), PeopleModel::ResultAction::add);
        QListView* results = annas->listOf(PersonCard::searchResult);
        // The buttons are painted by the delegate and are not widgets, so a click is aimed at the
        // rectangle that the delegate computes from the row's place.
        const QRectF addAt = PeopleDelegate::buttonRect(*annas->resultsModel(), 0,
                                                        results->visualRect(annas->resultsModel()->index(0, 0)), PersonButton::add);
        QTest::mouseClick(results->viewport(), Qt::LeftButton, {}, addAt.center().toPoint());
        // The same row changes from "add" to "sent", so the button cannot be used to ask twice.
        QTRY_COMPARE(annas->resultsModel()->resultAction(annas->resultsModel()->person(0).user),
                     PeopleModel::ResultAction::sent);
        QVERIFY(shownSnacks(annas).contains(QStringLiteral("Заявка отправлена пользователю @boris_s")));
        // Blanks alone clear the results at once, with no answer to wait for, hence the plain
        // checks after it.
        annas->onSearchTextChanged(QStringLiteral("  "));
        QVERIFY(annas->searchResults().isEmpty());
        QVERIFY(!annas->searchError());
        // An answer still on its way when the field is cleared does not fill the list again.
        annas->onSearchTextChanged(QStringLiteral("boris_s"));
        // The search counts as running from the moment the text changes, so the clearing below
        // certainly happens before its answer.
        QVERIFY(annas->isSearching());
        annas->onSearchTextChanged(QString());
        QTRY_VERIFY(!annas->isSearching());
        QVERIFY(annas->searchResults().isEmpty());
        QCOMPARE(annas->resultsModel()->rowCount(), 0);

        // Boris sees it come without doing anything.
        QTRY_COMPARE(rowTexts(boriss->incomingModel()), QStringList{QStringLiteral("Анна")});
        // The tab counts the waiting request before it is opened.
        QCOMPARE(boriss->segmentText(2), QStringLiteral("Заявки 1"));
        boriss->selectTab(2);
        QListView* incoming = boriss->listOf(PersonCard::incoming);
        const QRectF acceptAt = PeopleDelegate::buttonRect(*boriss->incomingModel(), 0,
                                                           incoming->visualRect(boriss->incomingModel()->index(0, 0)),
                                                           PersonButton::accept);
        QTest::mouseClick(incoming->viewport(), Qt::LeftButton, {}, acceptAt.center().toPoint());
        QTRY_VERIFY(shownSnacks(boriss).contains(QStringLiteral("Заявка от Анна принята")));
        // Boris's friend list has to follow from the acceptance on his own side, without a pull.
        QTRY_COMPARE(rowTexts(boriss->friendsModel()), QStringList{QStringLiteral("Анна")});
        QCOMPARE(boriss->requestsPlaceholder(0), QStringLiteral("Нет новых заявок в друзья"));

        // ...and Anna sees the answer: a friend, online while his socket is open.
        QTRY_COMPARE(rowTexts(annas->friendsModel()), QStringList{QStringLiteral("Борис")});
        // Presence comes separately from the friend list, so it is polled on its own after the row
        // is there.
        QTRY_VERIFY(annas->friendsModel()->isOnline(annas->friendsModel()->person(0).user));
        QCOMPARE(annas->segmentText(0), QStringLiteral("Друзья 1"));
        QTRY_COMPARE(annas->requestsPlaceholder(1), QStringLiteral("Нет исходящих заявок"));
        // Only the socket closes; Boris's session and screen stay. His dot on Anna's side
        // therefore depends on the connection alone.
        b.session->ws().disconnect();
        QTRY_VERIFY(!annas->friendsModel()->isOnline(annas->friendsModel()->person(0).user));

        // A friend in the results opens the chat; the filter of the friends tab is not trimmed.
        test::await(annas->performSearch(QStringLiteral("boris_s")));
        // The action of a result follows the relation at the time: the same user gave "add", then
        // "sent", and as a friend gives "chat".
        QCOMPARE(annas->resultsModel()->resultAction(annas->resultsModel()->person(0).user), PeopleModel::ResultAction::chat);
        QSignalSpy chats(a.nav.get(), &Navigator::chatRequested);
        const QRectF chatAt = PeopleDelegate::buttonRect(*annas->resultsModel(), 0,
                                                         results->visualRect(annas->resultsModel()->index(0, 0)), PersonButton::chat);
        QTest::mouseClick(results->viewport(), Qt::LeftButton, {}, chatAt.center().toPoint());
        QCOMPARE(chats.size(), 1);
        annas->friendFilterBar()->field()->setText(QString());
        // Boris's shown name is Cyrillic, so "BOR" can match only the username "boris_s", whatever
        // the letter case. The leading blank makes it " BOR", which matches nothing.
        QTest::keyClicks(annas->friendFilterBar()->field(), QStringLiteral(" BOR"));
        QCOMPARE(annas->friendsModel()->rowCount(), 0);
        QTest::keyClick(annas->friendFilterBar()->field(), Qt::Key_Home);
        // Home and Delete remove just the leading blank. The row returns for "BOR", which shows
        // that the blank alone had hidden it.
        QTest::keyClick(annas->friendFilterBar()->field(), Qt::Key_Delete);
        QCOMPARE(annas->friendsModel()->rowCount(), 1);

        // A failed search keeps the earlier results under its error.
        QCOMPARE(server->request("POST", QStringLiteral("/__test/fail-next"),
                                 QJsonObject{{"path", "/users/search"}, {"status", 500}})
                     .status,
                 200);
        test::await(annas->performSearch(QStringLiteral("zz")));
        QVERIFY(annas->searchError());
        // The one result is Boris from the earlier search: the failure sets the error and leaves
        // the results as they were.
        QCOMPARE(annas->searchResults().size(), 1);

        // Out of sight, the screen keeps the server unasked; shown again, it asks at once.
        annas->hide();
        // A load may still be under way when the screen hides. It has to end before the spy
        // starts, or its change of state would count as a new load.
        QTRY_VERIFY(!a.session->friends().isLoadingRequests());
        QSignalSpy loads(&a.session->friends(), &Friends::loadStateChanged);
        HiddenWatcher probe;
        // The probe is asked in the same round as the hidden screen, so its count shows that a
        // tick has passed without a load having to happen.
        a.session->friends().watch(&probe);
        // A tick of the live refresh with the screen out of sight.
        QTRY_VERIFY_WITH_TIMEOUT(probe.asked >= 1, 2 * Friends::kLiveRefreshMs);
        // Waits for the session's queued work, so that a load the tick had started would have
        // announced itself before the count is compared with zero.
        test::await(a.session->steps().drained());
        QCOMPARE(loads.size(), 0);
        annas->show();
        QTRY_VERIFY(loads.size() > 0);
        // The screens go before cleanup releases the two sessions they were built on.
        delete annas;
        delete boriss;
    }

    // A group and a channel: posting and live posts, the pin with its banner, files and the
    // rules of drops, and the read-only view of a channel's members.
    void channelScreen()
    {
        const TestUser anna = newUser(QStringLiteral("Анна")), boris = newUser(QStringLiteral("Борис"));
        const ChannelInfo groupInfo = createChannel(anna, QStringLiteral("<b>Команда</b>"), false);
        const ChannelInfo newsInfo = createChannel(anna, QStringLiteral("Новости"), true);
        // Boris joins before his device opens, so the counts start at two members.
        join(boris, groupInfo);
        join(boris, newsInfo);
        Device& a = device(anna);
        Device& b = device(boris);
        // The groups were made on the server directly. Each session has to load them before find()
        // can give them, and its result is used below without a check.
        test::await(a.session->channels().reload());
        test::await(b.session->channels().reload());
        const ChannelInfo group = *a.session->channels().find(groupInfo.id);

        auto* annas = show(new ChannelScreen(*a.session, *a.nav, channelArgs(group)));
        auto* boriss = show(new ChannelScreen(*b.session, *b.nav, channelArgs(*b.session->channels().find(groupInfo.id))));
        QTRY_COMPARE(annas->area(), ChannelScreen::Area::empty);
        QCOMPARE(annas->areaText(), QStringLiteral("В группе пока нет сообщений"));
        // Names stay text: no markup of a channel's name is rendered.
        auto* name = annas->findChild<QLabel*>(QStringLiteral("ChannelName"));
        QCOMPARE(name->textFormat(), Qt::PlainText);
        QCOMPARE(name->text(), QStringLiteral("<b>Команда</b>"));
        QCOMPARE(annas->findChild<QLabel*>(QStringLiteral("ChannelSubtitle"))->text(), QStringLiteral("Группа • 2 уч."));
        // The send button depends on the text in the composer, which is still empty.
        QVERIFY(!annas->showsSendButton());
        // Someone joins while the group is open: the information sheet asks again, and both its
        // line and the header count the newcomer, in the word form of the number.
        join(newUser(QStringLiteral("Вера")), groupInfo);
        {
            QPointer<QelModal> info = annas->showChannelInfo();
            QVERIFY(info);
            auto* kind = info->findChild<QLabel*>(QStringLiteral("InfoKind"));
            QVERIFY(kind);
            // Polled, because the sheet opens with what the client knows and corrects itself when
            // the server answers. Three takes the word form "участника".
            QTRY_COMPARE(kind->text(), QStringLiteral("Группа • 3 участника"));
            QCOMPARE(annas->findChild<QLabel*>(QStringLiteral("ChannelSubtitle"))->text(), QStringLiteral("Группа • 3 уч."));
            info->dismiss();
            // Dismissing does not destroy the sheet at once. Waiting for its end keeps later
            // searches for a sheet from finding this one.
            QTRY_VERIFY(!info);
        }

        // Blanks post nothing and stay; a post shows once on both sides.
        annas->composer()->setPlainText(QStringLiteral("   "));
        QVERIFY(!annas->showsSendButton());
        // The button is hidden for blanks, so sending is called directly: the method has to refuse
        // them by itself, and it leaves the text in the field.
        test::await(annas->sendMessage());
        QCOMPARE(annas->composer()->toPlainText(), QStringLiteral("   "));
        annas->composer()->setPlainText(QStringLiteral(" <b>Привет</b> "));
        QVERIFY(annas->showsSendButton());
        QTest::keyClick(annas->composer(), Qt::Key_Return);
        // The field empties as the key is handled, before the server has answered; the outer
        // blanks are cut from the post itself.
        QVERIFY(annas->composer()->toPlainText().isEmpty());
        // The author gets the post back from the server and could also get it live. A size of
        // exactly 1 shows that the two do not add up.
        QTRY_COMPARE(annas->feed()->messages().size(), 1);
        QTRY_COMPARE(boriss->feed()->messages().size(), 1);
        QCOMPARE(boriss->feed()->messages().first().content, QStringLiteral("<b>Привет</b>"));
        QTRY_COMPARE(boriss->area(), ChannelScreen::Area::list);
        QCOMPARE(boriss->historyView()->source()->count(), 1);
        // Shift+Enter breaks the line instead.
        QTest::keyClicks(annas->composer(), QStringLiteral("a"));
        QTest::keyClick(annas->composer(), Qt::Key_Return, Qt::ShiftModifier);
        QCOMPARE(annas->composer()->toPlainText(), QStringLiteral("a\n"));
        annas->composer()->clear();

        // Files: posted as attachments; too large refused before upload; a folder refused,
        // the file beside it posted.
        test::await(annas->uploadAndSendFile(pngBytes(), QStringLiteral("pic.PNG")));
        // From here on the feed is text at 0, the picture at 1 and, after the drop below, the
        // notes at 2; later steps use these positions.
        QTRY_COMPARE(boriss->feed()->messages().size(), 2);
        const std::optional<MediaAttachment> picture = MediaAttachment::tryParse(annas->feed()->messages().last().content);
        QVERIFY(picture);
        // The type is guessed from the name, and "PNG" in capitals has to work; the kind "photo"
        // makes it more than a plain file.
        QCOMPARE(picture->mime, QStringLiteral("image/png"));
        QCOMPARE(picture->kind, QStringLiteral("photo"));
        QCOMPARE(guessMime(QStringLiteral("clip.MOV")), QStringLiteral("video/quicktime"));
        // An extension that is not in the table falls back to the general binary type.
        QCOMPARE(guessMime(QStringLiteral("archive.tar.gz")), QStringLiteral("application/octet-stream"));
        QTemporaryDir files;
        QFile big(files.filePath(QStringLiteral("big.bin")));
        // Resizing creates a file one byte over the limit without writing its contents, so the
        // boundary is tested cheaply.
        QVERIFY(big.open(QIODevice::WriteOnly) && big.resize(kMaxAttachmentBytes + 1));
        big.close();
        QFile small(files.filePath(QStringLiteral("notes.txt")));
        // Seven Cyrillic letters of two bytes each in UTF-8 make 14 bytes, the size that the
        // quotes further down show as "14 Б".
        QVERIFY(small.open(QIODevice::WriteOnly) && small.write("заметки") > 0);
        small.close();
        QVERIFY(QDir(files.path()).mkdir(QStringLiteral("folder")));
        // The folder comes first in the list, so the file behind it arrives only if one failure
        // does not stop the rest.
        test::await(annas->dropFiles({QUrl::fromLocalFile(files.filePath(QStringLiteral("folder"))),
                                      QUrl::fromLocalFile(small.fileName())}));
        QCOMPARE(annas->feed()->messages().size(), 3);
        // Only the beginning is compared, as the reason after the colon depends on the system.
        QVERIFY(shownSnacks(annas).join(u'|').contains(QStringLiteral("Не удалось отправить «folder»: ")));
        test::await(annas->dropFiles({QUrl::fromLocalFile(big.fileName())}));
        QCOMPARE(annas->feed()->messages().size(), 3);
        QVERIFY(shownSnacks(annas).contains(QStringLiteral("Файл слишком большой (максимум 30 МБ)")));
        QCOMPARE(MediaAttachment::tryParse(annas->feed()->messages().last().content)->filename, QStringLiteral("notes.txt"));

        // The pin: a banner with the post's line, then the attachment's stand-in.
        const QString first = annas->feed()->messages().first().id;
        // One call both pins and unpins: another post's id replaces the pin, the id already pinned
        // removes it. The banner has changed when the call returns.
        annas->togglePinMessage(first);
        QCOMPARE(annas->pinnedBannerText(), QStringLiteral("<b>Привет</b>"));
        annas->togglePinMessage(annas->feed()->messages()[1].id);
        QCOMPARE(annas->pinnedBannerText(), QStringLiteral("📎 Медиафайл"));
        annas->togglePinMessage(annas->feed()->messages()[1].id);
        QVERIFY(annas->pinnedBannerText().isEmpty());
        QVERIFY(shownSnacks(annas).contains(QStringLiteral("Сообщение откреплено")));

        // The options of a post: no text to copy for an attachment, the pin entry for those who
        // may post; saving to the notes sends the content to the user's own chat.
        QPointer<QelModal> options = annas->showMessageOptions(annas->feed()->messages()[1].id);
        QVERIFY(!options->findChild<QWidget*>(QStringLiteral("CopyEntry")));
        QWidget* pinEntry = options->findChild<QWidget*>(QStringLiteral("PinEntry"));
        // Anna owns the group and may post, so the entry has to exist; a reading member further
        // down does not get it.
        QVERIFY(pinEntry);
        // Pinning shows the pin filled, unpinning the pin outlined: their icons differ.
        const QImage pinIcon = pinEntry->grab(QRect(8, 8, 32, 32)).toImage();
        // The sheet was built for an unpinned post, so it is closed and opened again after the
        // change to get the other icon.
        options->dismiss();
        annas->togglePinMessage(annas->feed()->messages()[1].id);
        options = annas->showMessageOptions(annas->feed()->messages()[1].id);
        pinEntry = options->findChild<QWidget*>(QStringLiteral("PinEntry"));
        QVERIFY(pinEntry);
        test::saveShot(pinEntry, QStringLiteral("channel_unpin_entry"));
        // Just the square around the icon is compared, so a difference in the label's wording
        // cannot pass for a different icon.
        QVERIFY(pinEntry->grab(QRect(8, 8, 32, 32)).toImage() != pinIcon);
        options->dismiss();
        // Unpins again, so that the keyboard steps below start with no pin.
        annas->togglePinMessage(annas->feed()->messages()[1].id);
        // From the keyboard: Up selects the newest post, Enter opens its sheet, where pin and forward
        // are Tab stops that run with Return, their ring inside them (the sheet is as wide as they).
        annas->window()->activateWindow();
        // Only a widget in an active window can report focus, and the checks below ask for it.
        QVERIFY(QTest::qWaitForWindowActive(annas->window()));
        HistoryView* posts = annas->historyView();
        // A copy, not a reference: it is still used after the feed has been changed by pinning.
        const ChannelMessage newest = annas->feed()->messages().last();
        QTest::keyClick(posts, Qt::Key_Up);
        // With nothing selected before, Up starts at the bottom: the last index, 2 of three posts.
        QCOMPARE(posts->currentElement(), int(annas->feed()->messages().size()) - 1);
        // The first round pins the newest post and the second copies its quote; both effects are
        // checked after the loop.
        for (const QString& entry : {QStringLiteral("PinEntry"), QStringLiteral("ForwardEntry")}) {
            // The sheet of the previous round may still be closing, and findChild would return it
            // in place of the new one.
            QTRY_VERIFY(!annas->findChild<QelModal*>());
            QTest::keyClick(posts, Qt::Key_Return);
            QelModal* sheet = nullptr;
            // The assignment sits inside the polled expression, so the search is repeated until
            // the sheet appears and `sheet` then points to it.
            QTRY_VERIFY((sheet = annas->findChild<QelModal*>()) != nullptr);
            QWidget* row = sheet->findChild<QWidget*>(entry);
            QVERIFY(row);
            QVERIFY(row->focusPolicy() & Qt::TabFocus);
            const QImage plain = row->grab().toImage();
            row->setFocus(Qt::TabFocusReason);
            QTRY_VERIFY(row->hasFocus());
            // grab() paints no further than the row's own rectangle, so the picture can change
            // only if the focus ring is drawn inside it.
            QVERIFY(row->grab().toImage() != plain);
            QTest::keyClick(row, Qt::Key_Return);
        }
        QCOMPARE(annas->feed()->pinnedMessageId(), std::optional<QString>(newest.id));
        QCOMPARE(QGuiApplication::clipboard()->text(), newest.senderName + QStringLiteral(": \"📎 Файл «notes.txt», 14 Б\""));
        annas->togglePinMessage(newest.id);
        // Forwarded, an attachment is quoted as a person reads it, without its media id and key.
        const auto forwarded = [&](int row) {
            // Emptied first, so that a quote left by an earlier call cannot pass for this one.
            QGuiApplication::clipboard()->clear();
            QPointer<QelModal> sheet = annas->showMessageOptions(annas->feed()->messages()[row].id);
            QTest::mouseClick(sheet->findChild<QWidget*>(QStringLiteral("ForwardEntry")), Qt::LeftButton);
            return QGuiApplication::clipboard()->text();
        };
        const QString sender = annas->feed()->messages()[2].senderName;
        QCOMPARE(forwarded(2), sender + QStringLiteral(": \"📎 Файл «notes.txt», 14 Б\""));
        const QString photo = forwarded(1);
        // The comparison stops before the size, because the length of the encoded picture is not
        // fixed here.
        QVERIFY2(photo.startsWith(sender + QStringLiteral(": \"📎 Фото «pic.PNG», ")), qPrintable(photo));
        // The media id and the key are read from the attachment itself, so their absence is
        // checked against the real values.
        QVERIFY(!photo.contains(picture->key) && !photo.contains(picture->mediaId));
        QVERIFY(shownSnacks(annas).contains(QStringLiteral("Цитата скопирована для пересылки")));
        // A plain text is quoted as it was posted, tags included.
        QCOMPARE(forwarded(0), sender + QStringLiteral(": \"<b>Привет</b>\""));
        test::await(annas->saveToFavorites(QStringLiteral("<b>Привет</b>")));
        QVERIFY(shownSnacks(annas).contains(QStringLiteral("Сохранено в Избранное")));
        QCOMPARE(snackIcon(annas, QStringLiteral("Сохранено в Избранное")), QStringLiteral("bookmark_added"));
        // The notes are the chat of the user with herself, so the saved text has to be the last
        // entry under her own id.
        QCOMPARE(a.session->chat(anna.id).entries().last().text, std::optional(QStringLiteral("<b>Привет</b>")));

        // A channel read by a member: no composer, no pin entry, drops ignored.
        ChannelInfo asMember = *b.session->channels().find(newsInfo.id);
        QVERIFY(!asMember.canPost());
        auto* reader = show(new ChannelScreen(*b.session, *b.nav, channelArgs(asMember)));
        // The composer is absent and not merely disabled, so code that uses it has to allow for
        // null on a read-only screen.
        QVERIFY(!reader->composer());
        QVERIFY(reader->findChild<QWidget*>(QStringLiteral("ReadOnlyNotice")));
        auto* post = show(new ChannelScreen(*a.session, *a.nav, channelArgs(*a.session->channels().find(newsInfo.id))));
        QTRY_COMPARE(post->area(), ChannelScreen::Area::empty);
        post->composer()->setPlainText(QStringLiteral("новость"));
        test::await(post->sendMessage());
        // The post comes from Anna's screen and reaches the reader live, so a member without the
        // right to post still follows the channel.
        QTRY_COMPARE(reader->feed()->messages().size(), 1);
        options = reader->showMessageOptions(reader->feed()->messages().first().id);
        QVERIFY(options->findChild<QWidget*>(QStringLiteral("CopyEntry")));
        QVERIFY(!options->findChild<QWidget*>(QStringLiteral("PinEntry")));
        options->dismiss();
        // The drop is awaited to its end before counting, so an upload that was wrongly started
        // would show in the feed.
        test::await(reader->dropFiles({QUrl::fromLocalFile(small.fileName())}));
        QCOMPARE(reader->feed()->messages().size(), 1);

        // A post that the server refuses: the text is gone, the list as it was, a red snack bar.
        QCOMPARE(server->request("POST", QStringLiteral("/__test/fail-next"),
                                 QJsonObject{{"path", QStringLiteral("/channels/%1/messages").arg(group.id)},
                                             {"method", "POST"}, {"status", 500}})
                     .status,
                 200);
        // The injected failure holds for the next POST to this group's messages only, so it
        // strikes this post and nothing later.
        annas->composer()->setPlainText(QStringLiteral("не дойдёт"));
        test::await(annas->sendMessage());
        QVERIFY(annas->composer()->toPlainText().isEmpty());
        QCOMPARE(annas->feed()->messages().size(), 3);
        // The bar shows the server's own words, not a general sentence of the client.
        QCOMPARE(shownSnacks(annas).last(), QStringLiteral("injected failure"));
        // The four pointers have different types, so the list names QWidget* as the common one.
        // The screens go before cleanup.
        for (QWidget* w : std::initializer_list<QWidget*>{annas, boriss, reader, post})
            delete w;
    }

    // Posts that arrive after their screen closed change the feed, not the closed screen.
    void lateAnswersAfterTheScreenClosed()
    {
        const TestUser anna = newUser(QStringLiteral("Анна"));
        const ChannelInfo groupInfo = createChannel(anna, QStringLiteral("Команда"), false);
        Device& a = device(anna);
        // Loads the group into the session, since the screen below is built from what find()
        // returns.
        test::await(a.session->channels().reload());
        // The answer is held for 300 ms, which leaves time to destroy the screen while the post is
        // under way.
        QCOMPARE(server->request("POST", QStringLiteral("/__test/fail-next"),
                                 QJsonObject{{"path", QStringLiteral("/channels/%1/messages").arg(groupInfo.id)},
                                             {"method", "POST"}, {"delay_ms", 300}})
                     .status,
                 200);
        auto* screen = show(new ChannelScreen(*a.session, *a.nav, channelArgs(*a.session->channels().find(groupInfo.id))));
        screen->composer()->setPlainText(QStringLiteral("поздно"));
        // The task starts running at the call and stops at its first wait, so the request is on
        // its way before the screen is deleted.
        QCoro::Task<> sending = screen->sendMessage();
        // Taken before the screen goes. The feed belongs to the session and not to the screen, so
        // the pointer stays good afterwards.
        ChannelFeed* feed = screen->feed();
        delete screen;
        test::await(std::move(sending));
        // The late answer has to reach the feed all the same, so a reopened screen would show the
        // post.
        QCOMPARE(feed->messages().size(), 1);

        auto* friends = show(new FriendsScreen(*a.session, *a.nav, {{QStringLiteral("embedded"), false}}));
        QCoro::Task<> search = friends->performSearch(QStringLiteral("someone"));
        // The same for a search: it is left running, its screen goes, and its end must not touch
        // the deleted object. Reaching the end of the test is the check.
        delete friends;
        test::await(std::move(search));
    }

    // The expected waveforms have 24 levels whatever the number of samples, and level i is read
    // from sample i * count / 24 when there are enough of them.
    void waveforms_data()
    {
        QTest::addColumn<QList<int>>("samples");
        QTest::addColumn<QList<qint64>>("levels");
        QList<qint64> three, fortyEight, sine;
        for (int i = 0; i < 24; ++i) {
            // Three samples are too few, so they repeat: 10, 20, 30, 10, 20 and so on, with the
            // index taken modulo 3.
            three << QList<qint64>{10, 20, 30}[i % 3];
            // With 48 samples numbered 0 to 47, each level takes every second one: 0, 2, 4 up to
            // 46. Samples are picked, not averaged.
            fortyEight << 2 * i;
        }
        // A fixed curve of 24 values between 10 and 79, expected when no sample was recorded, so
        // that the note still has a shape to draw.
        sine = {45, 64, 77, 79, 68, 49, 29, 14, 10, 17, 35, 55, 72, 79, 74, 59, 38, 20, 10, 12, 26, 46, 65, 78};
        QList<int> samples48;
        for (int i = 0; i < 48; ++i)
            samples48 << i;
        QTest::newRow("three repeat") << QList<int>{10, 20, 30} << three;
        QTest::newRow("every second of 48") << samples48 << fortyEight;
        QTest::newRow("none: the sine") << QList<int>{} << sine;
    }

    void waveforms()
    {
        QFETCH(QList<int>, samples);
        QFETCH(QList<qint64>, levels);
        // Whole lists are compared, so the length and the order of the levels are fixed along with
        // their values.
        QCOMPARE(VoiceNoteRecorder::waveform(samples), levels);
    }
};

// Supplies a main() with the QApplication that widgets need. The include after it is required
// because classes with Q_OBJECT are declared in this source file and not in a header.
QTEST_MAIN(TestListsScreens)
#include "test_lists_screens.moc"
