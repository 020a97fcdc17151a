// The main window without a mouse: the Tab path region by region with the theme's ring on every
// stop, arrows and Enter in the chats list, Esc stepping back out of the search and the chat, the
// focus coming back to the composer after a message's sheet, Enter in the new music chat dialog.
// The program's own start-up against the test server, with the real screens.

#include "layout_harness.h"

#include "base/spawn.h"
#include "core/app_root.h"
#include "data/chat_history.h"
#include "data/conversation_list.h"
#include "e2ee/crypto_service.h"
#include "history_view/history_view.h"
#include "screens/chat/chat_composer.h"
#include "screens/chat/chat_screen.h"
#include "screens/chat/chat_top_bar.h"
#include "screens/lists/chats_list_view.h"
#include "screens/main/main_navigation.h"
#include "screens/music/music_library.h"
#include "screens/music/music_screen.h"
#include "widgets/qel_icon_box.h"
#include "widgets/qel_overlay.h"
#include "widgets/qel_search_bar.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QListView>

using namespace qel;
using namespace qel::test;

class TestKeyboard : public QObject {
    Q_OBJECT
    std::unique_ptr<TestServer> server;
    std::unique_ptr<SignedInApp> s;
    TestUser friendUser;
    int users = 0;

    MainLayout& layout() const { return *s->layout(); }
    static QWidget* focused() { return QApplication::focusWidget(); }

    // The offscreen platform lets the window go inactive when a screen is made; a person's window
    // stays where it is, so the tests bring it back before they type.
    void activate()
    {
        if (QApplication::activeWindow() == s->app.get())
            return;
        s->app->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(s->app.get()));
    }

    void key(int k, Qt::KeyboardModifiers m = Qt::NoModifier)
    {
        activate();
        QWidget* target = focused() ? focused() : s->app.get();
        QTest::keyClick(target, Qt::Key(k), m);
        QCoreApplication::processEvents();
    }

    // The picture of the window around `w`, with room for a ring outside it, and the frame a
    // field is drawn in.
    QImage around(QWidget* w) const
    {
        QWidget* window = s->app.get();
        QRect r(w->mapTo(window, QPoint(0, 0)) - QPoint(6, 6), w->size() + QSize(12, 12));
        if (QWidget* frame = w->parentWidget(); frame && frame->height() <= 64)
            r |= QRect(frame->mapTo(window, QPoint(0, 0)), frame->size());
        return window->grab(r).toImage();
    }

    // Opens the chats list on the friend and gives back the chat screen on the stage.
    ChatScreen* openFriendChat()
    {
        auto* list = layout().sectionView()->findChild<QListView*>(QStringLiteral("ChatsList"));
        if (!list)
            return nullptr;
        list->setFocus(Qt::TabFocusReason);
        for (int i = 0; i < 8 && !layout().stageConversation(); ++i) {
            const QModelIndex current = list->currentIndex();
            if (current.isValid() && current.data(Qt::DisplayRole).toString() == QStringLiteral("Друг Кей"))
                key(Qt::Key_Return);
            else
                key(Qt::Key_Down);
        }
        activate();
        return qobject_cast<ChatScreen*>(layout().stageConversation());
    }

private Q_SLOTS:
    void initTestCase()
    {
        qRegisterMetaType<qel::Section>();
        server = std::make_unique<TestServer>();
        QVERIFY2(server->isRunning(), qPrintable(server->errorString()));
    }

    void init()
    {
        const QString login = QStringLiteral("key%1").arg(++users);
        friendUser = server->createUser(login + QStringLiteral("f"), {}, QStringLiteral("password123"),
                                        QStringLiteral("Друг Кей"), login + QStringLiteral("f"));
        s = startSignedIn(*server, login, 1280, 750, false);
        QVERIFY(s);
        QVERIFY(server->makeFriends(s->user, friendUser));
        await(s->session().conversations().reload());
        s->app->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(s->app.get()));
    }

    void cleanup() { stop(s); }

    // Tab goes region by region: the rail, the chats list pane, then the chat's header, its
    // history and its composer; Shift+Tab walks back. Every stop looks different with the focus.
    void tabPathByRegion()
    {
        ChatScreen* chat = openFriendChat();
        QVERIFY(chat);
        // A chat with a message: its history is a stop (an empty chat shows its notice instead).
        std::shared_ptr<Session> other = makeSession(*s->root, friendUser);
        await(other->crypto().ensureKeysPublished());
        await(chat->history().send(QStringLiteral("Привет")));
        QTRY_VERIFY(chat->historyView()->isVisible());
        layout().rail()->setFocus(Qt::TabFocusReason);
        QWidget* middle = layout().sectionView();
        const auto regionOf = [&](QWidget* w) -> QString {
            if (!w)
                return QStringLiteral("none");
            if (w == layout().rail())
                return QStringLiteral("rail");
            if (middle->isAncestorOf(w))
                return QStringLiteral("list");
            if (chat->topBar()->isAncestorOf(w))
                return QStringLiteral("header");
            if (w == chat->historyView())
                return QStringLiteral("history");
            if (chat->composer()->isAncestorOf(w))
                return QStringLiteral("composer");
            return QStringLiteral("other:") + w->metaObject()->className();
        };
        QStringList regions;
        QList<QWidget*> path;
        const QList<QWidget*> stops = layout().tabStops();
        QVERIFY(stops.size() >= 8);
        for (int i = 0; i < stops.size(); ++i) {
            path << focused();
            const QString r = regionOf(focused());
            if (regions.isEmpty() || regions.last() != r)
                regions << r;
            key(Qt::Key_Tab);
        }
        QCOMPARE(regions.join(u' '), QStringLiteral("rail list header history composer"));
        QCOMPARE(focused(), layout().rail());  // round again
        QVERIFY(path.contains(static_cast<QWidget*>(chat->composer()->field())));
        QVERIFY(path.contains(static_cast<QWidget*>(chat->topBar()->callButton())));
        QVERIFY(path.contains(static_cast<QWidget*>(layout().sectionView()->findChild<QListView*>(QStringLiteral("ChatsList")))));
        key(Qt::Key_Backtab);
        QCOMPARE(focused(), path.last());

        // The ring: each stop is drawn otherwise once it holds the focus.
        for (QWidget* stop : std::as_const(path)) {
            if (stop == layout().rail())
                chat->composer()->focusField();
            else
                layout().rail()->setFocus(Qt::TabFocusReason);
            QCoreApplication::processEvents();
            const QImage without = around(stop);
            stop->setFocus(Qt::TabFocusReason);
            QTRY_VERIFY2(around(stop) != without, stop->metaObject()->className());
        }
        closeSession(other);
    }

    // Up and Down move over the rows that open something (not the captions), Enter opens the
    // chat; the rail's arrows and Enter choose a section.
    void arrowsAndEnter()
    {
        auto* list = layout().sectionView()->findChild<QListView*>(QStringLiteral("ChatsList"));
        QVERIFY(list);
        list->setFocus(Qt::TabFocusReason);
        QVERIFY(list->currentIndex().isValid());
        QCOMPARE(list->currentIndex().row(), 0);  // the notes row
        QStringList visited;
        for (int i = 0; i < list->model()->rowCount(); ++i) {
            visited << list->currentIndex().data(Qt::DisplayRole).toString();
            key(Qt::Key_Down);
        }
        visited.removeDuplicates();
        QVERIFY(visited.contains(QStringLiteral("Друг Кей")));
        QVERIFY(!visited.contains(QStringLiteral("ЛИЧНЫЕ ДИАЛОГИ")));
        key(Qt::Key_Home);
        QCOMPARE(list->currentIndex().row(), 0);
        ChatScreen* chat = openFriendChat();
        QVERIFY(chat);
        QCOMPARE(chat->peer().id, friendUser.id);
        QTRY_COMPARE(focused(), chat->composer()->field());

        NavigationRail* rail = layout().rail();
        rail->setFocus(Qt::TabFocusReason);
        QCOMPARE(rail->keyCursor(), 0);
        key(Qt::Key_Down);
        key(Qt::Key_Return);
        QCOMPARE(layout().section(), Section::calls);
        key(Qt::Key_End);
        QCOMPARE(rail->keyCursor(), 5);
        key(Qt::Key_Space);
        QCOMPARE(layout().section(), Section::settings);
    }

    // Esc closes the in-chat search first (the keyboard stays in the chat), then the chat, and
    // the keyboard goes on in the chats list.
    void escapeStepsBack()
    {
        ChatScreen* chat = openFriendChat();
        QVERIFY(chat);
        chat->setSearchOpen(true);
        activate();
        QTRY_COMPARE(focused(), chat->searchField());
        key(Qt::Key_Escape);
        QVERIFY(!chat->isSearchOpen());
        QCOMPARE(focused(), chat->composer()->field());
        QPointer<ChatScreen> gone(chat);
        key(Qt::Key_Escape);
        QVERIFY(!layout().selectedPeer());
        QCOMPARE(layout().stageView()->objectName(), QStringLiteral("StageBackdrop"));
        QTRY_VERIFY(!gone);
        QVERIFY(qobject_cast<QListView*>(focused()));

        // Narrow: Esc takes the pushed chat page off.
        s->app->resize(800, 700);
        QTRY_VERIFY(!layout().isWide());
        s->nav().openChat(peer(friendUser.id, QStringLiteral("Друг Кей")));
        auto* page = qobject_cast<ChatScreen*>(s->app->pages()->top());
        QVERIFY(page);
        QTRY_COMPARE(page->focusWidget(), page->composer()->field());
        activate();
        key(Qt::Key_Escape);
        QTRY_COMPARE(s->app->pages()->top(), static_cast<QWidget*>(&layout()));
    }

    // A message's sheet, closed by Esc or by a choice, hands the keyboard back to the composer.
    void focusBackToTheComposerAfterTheSheet()
    {
        ChatScreen* chat = openFriendChat();
        QVERIFY(chat);
        // The friend's keys, so that there is a message to open the sheet on.
        std::shared_ptr<Session> other = makeSession(*s->root, friendUser);
        await(other->crypto().ensureKeysPublished());
        await(chat->history().send(QStringLiteral("Привет")));
        QTRY_COMPARE(chat->history().count(), 1);
        layout().sectionView()->findChild<QelSearchBar*>()->setFocus();
        chat->historyView()->setFocus(Qt::MouseFocusReason);
        spawn(chat->showMessageOptions(0));
        QelModal* sheet = nullptr;
        QTRY_VERIFY((sheet = s->app->findChild<QelModal*>()) != nullptr);
        activate();
        QTRY_VERIFY(sheet->isAncestorOf(focused()) || focused() == sheet);
        key(Qt::Key_Escape);
        QTRY_COMPARE(focused(), chat->composer()->field());
        closeSession(other);
    }

    // Enter in the name field of "Новый музыкальный чат" creates the playlist and closes it.
    void enterSubmitsTheNewMusicChat()
    {
        layout().showSection(Section::music);
        auto* music = qobject_cast<MusicScreen*>(layout().sectionView());
        QVERIFY(music);
        QTRY_VERIFY(music->library()->isLoaded());
        QPointer<QelModal> dialog = music->openCreateDialog();
        QVERIFY(dialog);
        auto* field = dialog->findChild<QLineEdit*>(QStringLiteral("NameField"));
        QVERIFY(field);
        QTRY_COMPARE(focused(), static_cast<QWidget*>(field));
        QTest::keyClicks(field, QStringLiteral("Road"));
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(music->library()->playlists().size(), 1);
        QCOMPARE(music->library()->playlists().first().title, QStringLiteral("Road"));
        QTRY_VERIFY(!dialog);
    }
};

QTEST_MAIN(TestKeyboard)
#include "test_keyboard.moc"
