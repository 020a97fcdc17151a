// The chats list, the friends screen and the channel screen as the program shows them: made by
// the signed-in main layout through their routes, in both arrangements.

#include "layout_harness.h"

#include "data/chat_history.h"
#include "data/connection_state.h"
#include "data/conversation_list.h"
#include "desktop/notification_service.h"
#include "screens/channels/channel_screen.h"
#include "screens/chat/chat_screen.h"
#include "screens/main/main_navigation.h"
#include "screens/friends/friends_screen.h"
#include "screens/lists/chats_list_view.h"
#include "theme/app_theme.h"
#include "widgets/qel_icon_box.h"

#include <QSignalSpy>
#include <QWebSocket>

using namespace qel;
using namespace qel::test;

class TestListsInLayout : public QObject {
    Q_OBJECT
    std::unique_ptr<TestServer> server;
    std::unique_ptr<SignedInApp> s;
    int users = 0;

    ChannelInfo createChannel(const QString& name, bool isChannel)
    {
        const TestReply r = server->request("POST", QStringLiteral("/channels"),
                                            QJsonObject{{"name", name}, {"is_channel", isChannel}}, s->user.token);
        if (r.status != 201)
            qFatal("could not create a channel");
        return ChannelInfo::fromJson(r.object());
    }

    static int rowOf(const ChatsListView* view, const QString& text)
    {
        const QAbstractItemModel* model = view->model();
        for (int row = 0; row < model->rowCount(); ++row)
            if (model->index(row, 0).data(Qt::DisplayRole).toString() == text)
                return row;
        return -1;
    }

private Q_SLOTS:
    void initTestCase()
    {
        AppTheme::apply();
        server = std::make_unique<TestServer>();
        QVERIFY2(server->isRunning(), qPrintable(server->errorString()));
    }

    void cleanup() { stop(s); }

    // Wide, the channel opens on the stage and its row is marked; narrow, it comes as a page of
    // its own. Its back button closes it either way.
    void listOpensTheChannel_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<bool>("isChannel");
        QTest::newRow("wide, a channel") << 1280 << true;
        QTest::newRow("narrow, a group") << 600 << false;
    }

    void listOpensTheChannel()
    {
        QFETCH(int, width);
        QFETCH(bool, isChannel);
        s = startSignedIn(*server, QStringLiteral("lists%1").arg(++users), width, 800, false);
        QVERIFY(s);
        const ChannelInfo made = createChannel(QStringLiteral("Новости"), isChannel);
        MainLayout* layout = s->layout();
        const bool wide = layout->isWide();
        QCOMPARE(wide, width >= MainLayout::kWideWidth);
        auto* list = qobject_cast<ChatsListView*>(layout->sectionView());
        QVERIFY(list);
        test::await(list->loadAll());
        int row = -1;
        QTRY_VERIFY((row = rowOf(list, QStringLiteral("Новости"))) >= 0);

        list->activateRow(row);
        const auto shown = [&] { return qobject_cast<ChannelScreen*>(wide ? layout->stageConversation() : s->app->pages()->top()); };
        QTRY_VERIFY(shown());
        ChannelScreen* channel = shown();
        QCOMPARE(channel->channel().id, made.id);
        if (wide) {
            QTRY_VERIFY(list->model()->isSelected(row));
            QCOMPARE(s->app->pages()->top(), layout);
        }

        QTest::mouseClick(channel->findChild<QelIconBox*>(QStringLiteral("BackButton")), Qt::LeftButton);
        QTRY_COMPARE(s->app->pages()->top(), layout);
        QTRY_VERIFY(!layout->stageConversation());
        QTRY_VERIFY(!list->model()->isSelected(row));

        layout->showSection(Section::friends);
        QTRY_VERIFY(qobject_cast<FriendsScreen*>(layout->sectionView()));
    }

    // A message from the friend whose chat stays on the stage while another section is shown is
    // unread and announced: the rail's chats tile counts it until the chat is on screen again.
    void unreadShowsOnTheRailInEverySection()
    {
        s = startSignedIn(*server, QStringLiteral("lists%1").arg(++users), 1280, 800, false);
        QVERIFY(s);
        const int n = ++users;
        const TestUser boris = server->createUser(QStringLiteral("lists%1").arg(n), {}, QStringLiteral("password123"),
                                                  QStringLiteral("Boris"), QStringLiteral("boris_%1").arg(n));
        QVERIFY(server->makeFriends(s->user, boris));
        MainLayout* layout = s->layout();
        auto* list = qobject_cast<ChatsListView*>(layout->sectionView());
        QVERIFY(list);
        test::await(list->loadAll());
        QTRY_VERIFY(s->session().connection().isConnected());
        QSignalSpy shown(&s->root->notifications(), &NotificationService::notification);
        QWebSocket peer;
        peer.open(server->wsUrl(boris.token));
        QTRY_COMPARE(peer.state(), QAbstractSocket::ConnectedState);
        const QString frame = QStringLiteral(R"({"type":"send","receiver_id":"%1","content":"{}"})").arg(s->user.id);
        ConversationList& conversations = s->session().conversations();

        // On screen: read as it comes, nothing announced.
        AppUser borisUser;
        borisUser.id = boris.id;
        borisUser.displayName = QStringLiteral("Boris");
        layout->openChat(borisUser);
        QTRY_VERIFY(qobject_cast<ChatScreen*>(layout->stageConversation()));
        QTRY_VERIFY(layout->stageConversation()->isVisible());
        peer.sendTextMessage(frame);
        QTRY_COMPARE(s->session().chat(boris.id).count(), 1);
        QCOMPARE(conversations.unreadCount(boris.id), 0);
        QCOMPARE(layout->rail()->unread(), 0);
        QCOMPARE(shown.size(), 0);

        // The settings section: the chat is kept but not on screen.
        layout->showSection(Section::settings);
        QTRY_VERIFY(!layout->stageConversation()->isVisible());
        peer.sendTextMessage(frame);
        QTRY_COMPARE(layout->rail()->unread(), 1);
        QCOMPARE(conversations.unreadCount(boris.id), 1);
        QTRY_COMPARE(shown.size(), 1);
        QCOMPARE(shown.first().first().value<InAppNotification>().peerId, boris.id);

        // Back on screen, it is read.
        layout->showSection(Section::chats);
        QTRY_COMPARE(layout->rail()->unread(), 0);
        QCOMPARE(conversations.unreadCount(boris.id), 0);
    }
};

QTEST_MAIN(TestListsInLayout)
#include "test_lists_in_layout.moc"
