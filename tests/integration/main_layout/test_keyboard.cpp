// The main window without a mouse: the Tab path region by region with the theme's ring on every
// stop, arrows and Enter in the chats list, Esc stepping back out of the search and the chat, a
// message selected in the history and acted on through its sheet, the focus coming back to the
// composer after the sheet, Enter in the new music chat dialog, the dialogs' own buttons, the
// friends segments and the music lists.
// The program's own start-up against the test server, with the real screens.

#include "layout_harness.h"

#include "base/spawn.h"
#include "core/app_root.h"
#include "data/chat_history.h"
#include "data/conversation_list.h"
#include "e2ee/crypto_service.h"
#include "history_view/history_view.h"
#include "screens/calls/calls_screen.h"
#include "screens/chat/chat_composer.h"
#include "screens/chat/chat_screen.h"
#include "screens/chat/chat_top_bar.h"
#include "screens/chat/message_sheets.h"
#include "screens/lists/chats_list_view.h"
#include "screens/common/dialog_panel.h"
#include "screens/main/main_navigation.h"
#include "screens/music/music_library.h"
#include "screens/music/music_screen.h"
#include "screens/settings/settings_screen.h"
#include "shell/messenger_app.h"
#include "theme/app_theme.h"
#include "widgets/paint_helpers.h"
#include "widgets/qel_icon_box.h"
#include "widgets/qel_overlay.h"
#include "widgets/qel_search_bar.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QImage>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>

#include <utility>

using namespace qel;
using namespace qel::test;

namespace {

// A part of a screen shown before it has a parent becomes a window of its own and takes the
// keyboard from the program's window: every one that shows is noted (menus and tooltips aside).
class StrayWindows : public QObject {
public:
    QStringList seen;

protected:
    bool eventFilter(QObject* o, QEvent* e) override
    {
        if (e->type() == QEvent::Show && o->isWidgetType()) {
            auto* w = static_cast<QWidget*>(o);
            if (w->isWindow() && !qobject_cast<MessengerApp*>(w) && w->windowType() != Qt::Popup && w->windowType() != Qt::ToolTip)
                seen << QString::fromLatin1(w->metaObject()->className()) + QLatin1Char(' ') + w->objectName();
        }
        return false;
    }
};

}  // namespace

class TestKeyboard : public QObject {
    Q_OBJECT
    std::unique_ptr<TestServer> server;
    StrayWindows strays;
    std::unique_ptr<SignedInApp> s;
    TestUser friendUser;
    int users = 0;

    MainLayout& layout() const { return *s->layout(); }
    static QWidget* focused() { return QApplication::focusWidget(); }

    void key(int k, Qt::KeyboardModifiers m = Qt::NoModifier)
    {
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

    // Tab goes round the modal's buttons and never behind it; each shows the theme's ring outside
    // it, and inside it looks the same with the focus as without (no focus look of its own).
    void checkButtonStops(QelModal* modal)
    {
        QList<QPushButton*> buttons;
        const auto shown = [&] {
            buttons.clear();
            for (QPushButton* b : modal->panel()->findChildren<QPushButton*>())
                if (b->isVisible())
                    buttons << b;
            return !buttons.isEmpty();
        };
        QTRY_VERIFY(shown());
        QSet<QWidget*> visited;
        for (qsizetype i = 0; i < 2 * buttons.size() + 4 && visited.size() < buttons.size(); ++i) {
            key(Qt::Key_Tab);
            QVERIFY2(focused() && modal->isAncestorOf(focused()), focused() ? focused()->metaObject()->className() : "none");
            if (auto* b = qobject_cast<QPushButton*>(focused()))
                visited.insert(b);
        }
        QCOMPARE(visited.size(), buttons.size());
        for (QPushButton* b : std::as_const(buttons)) {
            modal->setFocus(Qt::OtherFocusReason);
            QCoreApplication::processEvents();
            const QImage inside = b->grab().toImage();
            const QImage outside = around(b);
            b->setFocus(Qt::TabFocusReason);
            QCoreApplication::processEvents();
            QCOMPARE(b->grab().toImage(), inside);
            QTRY_VERIFY2(around(b) != outside, qPrintable(b->text()));
        }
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
        return qobject_cast<ChatScreen*>(layout().stageConversation());
    }

    // The friend's chat with one message of ours in it (the friend's keys published for it); the
    // friend's session goes in `other`.
    ChatScreen* chatWithAMessage(std::shared_ptr<Session>& other)
    {
        ChatScreen* chat = openFriendChat();
        if (!chat)
            return nullptr;
        other = makeSession(*s->root, friendUser);
        await(other->crypto().ensureKeysPublished());
        await(chat->history().send(QStringLiteral("Привет")));
        return chat;
    }

private Q_SLOTS:
    void initTestCase()
    {
        AppTheme::apply();
        qApp->installEventFilter(&strays);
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

    // No test types into a window that lost the keyboard to a part of a screen.
    void cleanup()
    {
        stop(s);
        const QStringList seen = std::exchange(strays.seen, {});
        QVERIFY2(seen.isEmpty(), qPrintable(seen.join(QStringLiteral(", "))));
    }

    // Every section, wide and narrow, is built and shown without a part of it turning into a
    // window: the program's window keeps the keyboard throughout.
    void everySectionKeepsTheKeyboard()
    {
        QVERIFY(openFriendChat());
        for (const QSize size : {QSize(1280, 750), QSize(960, 600), QSize(800, 700)}) {
            s->app->resize(size);
            for (const Section section : {Section::chats, Section::calls, Section::friends, Section::settings, Section::music}) {
                layout().showSection(section);
                QTRY_VERIFY(layout().sectionView() && layout().sectionView()->isVisible());
                QCOMPARE(QApplication::activeWindow(), static_cast<QWidget*>(s->app.get()));
            }
        }
    }

    // Tab goes region by region: the rail, the chats list pane, then the chat's header, its
    // history and its composer; Shift+Tab walks back. Every stop looks different with the focus.
    void tabPathByRegion()
    {
        // A chat with a message: its history is a stop (an empty chat shows its notice instead).
        std::shared_ptr<Session> other;
        ChatScreen* chat = chatWithAMessage(other);
        QVERIFY(chat);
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
        key(Qt::Key_Escape);
        QTRY_COMPARE(s->app->pages()->top(), static_cast<QWidget*>(&layout()));
    }

    // A message's sheet, closed by Esc or by a choice, hands the keyboard back to the composer.
    // Its entries and reactions are stops with the ring, inside the sheet.
    void focusBackToTheComposerAfterTheSheet()
    {
        std::shared_ptr<Session> other;
        ChatScreen* chat = chatWithAMessage(other);
        QVERIFY(chat);
        QTRY_COMPARE(chat->history().count(), 1);
        layout().sectionView()->findChild<QelSearchBar*>()->setFocus();
        chat->historyView()->setFocus(Qt::MouseFocusReason);
        spawn(chat->showMessageOptions(0));
        QelModal* sheet = nullptr;
        QTRY_VERIFY((sheet = s->app->findChild<QelModal*>()) != nullptr);
        QTRY_VERIFY(sheet->isAncestorOf(focused()) || focused() == sheet);
        checkButtonStops(sheet);
        key(Qt::Key_Escape);
        QTRY_COMPARE(focused(), chat->composer()->field());
        closeSession(other);
    }

    // A message is reached from the keyboard: Up selects it in the focused history, Enter, the
    // Menu key or Shift+F10 open its sheet, and each entry runs from the keys (copy, reply, a
    // reaction, edit, delete for everyone); Esc drops the selection.
    void aMessageIsActedOnFromTheKeyboard()
    {
        std::shared_ptr<Session> other;
        ChatScreen* chat = chatWithAMessage(other);
        QVERIFY(chat);
        QTRY_VERIFY(!chat->history().at(0).isLocal());
        const QString id = chat->history().at(0).message.id;
        HistoryView* view = chat->historyView();
        QTRY_VERIFY(view->isVisible());

        // The sheet of the selected message, opened by `k`, with the focus on the entry `label`.
        const auto sheetAt = [&](int k, Qt::KeyboardModifiers m, const QString& label) -> QelModal* {
            view->setFocus(Qt::TabFocusReason);
            if (view->currentElement() < 0)
                key(Qt::Key_Up);
            if (view->currentElement() != 0)
                return nullptr;
            key(k, m);
            QelModal* sheet = nullptr;
            if (!QTest::qWaitFor([&] { return (sheet = s->app->findChild<QelModal*>()) && sheet->isAncestorOf(focused()); }))
                return nullptr;
            for (int i = 0; i < 20; ++i) {
                if (auto* b = qobject_cast<QPushButton*>(focused()); b && b->text().contains(label))
                    return sheet;
                key(Qt::Key_Tab);
            }
            return nullptr;
        };
        const auto closed = [&] { return QTest::qWaitFor([&] { return !s->app->findChild<QelModal*>(); }); };

        QGuiApplication::clipboard()->clear();
        QVERIFY(sheetAt(Qt::Key_Return, Qt::NoModifier, QStringLiteral("Скопировать текст")));
        key(Qt::Key_Return);
        QVERIFY(closed());
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("Привет"));

        QVERIFY(sheetAt(Qt::Key_Menu, Qt::NoModifier, QStringLiteral("Ответить")));
        key(Qt::Key_Space);
        QVERIFY(closed());
        QCOMPARE(chat->replyTo(), std::optional<QString>(id));

        QVERIFY(sheetAt(Qt::Key_F10, Qt::ShiftModifier, reactionEmoji().first()));
        key(Qt::Key_Return);
        QVERIFY(closed());
        const auto reacted = [&] {
            for (const auto& [emoji, users] : chat->history().reactionsOf(id))
                if (emoji == reactionEmoji().first() && users.contains(s->user.id))
                    return true;
            return false;
        };
        QTRY_VERIFY(reacted());

        QVERIFY(sheetAt(Qt::Key_Return, Qt::NoModifier, QStringLiteral("Редактировать")));
        key(Qt::Key_Return);
        QLineEdit* field = nullptr;
        QTRY_VERIFY((field = qobject_cast<QLineEdit*>(focused())) != nullptr);
        QTest::keyClicks(field, QStringLiteral("Bye"));
        key(Qt::Key_Return);
        QVERIFY(closed());
        QTRY_COMPARE(chat->history().at(0).text, std::optional<QString>(QStringLiteral("Bye")));

        QVERIFY(sheetAt(Qt::Key_Return, Qt::NoModifier, QStringLiteral("Удалить")));
        key(Qt::Key_Return);
        QelModal* confirm = nullptr;
        QTRY_VERIFY((confirm = s->app->findChild<QelModal*>()) && confirm->isAncestorOf(focused()));
        for (int i = 0; i < 4 && !(qobject_cast<QPushButton*>(focused()) && qobject_cast<QPushButton*>(focused())->text()
                                                                              == QStringLiteral("Удалить у всех"));
             ++i)
            key(Qt::Key_Tab);
        key(Qt::Key_Return);
        QVERIFY(closed());
        QTRY_VERIFY(chat->history().at(0).isDeleted());

        // Esc in the history drops the selection first, then steps back as before.
        view->setFocus(Qt::TabFocusReason);
        QCOMPARE(view->currentElement(), 0);
        key(Qt::Key_Escape);
        QCOMPARE(view->currentElement(), -1);
        QVERIFY(layout().stageConversation());
        closeSession(other);
    }

    // Enter in the name field of "Новый музыкальный чат" creates the playlist and closes it. The
    // dialog's own buttons are stops with the ring, and Enter presses the one with the focus.
    void enterSubmitsTheNewMusicChat()
    {
        layout().showSection(Section::music);
        auto* music = qobject_cast<MusicScreen*>(layout().sectionView());
        QVERIFY(music);
        QTRY_VERIFY(music->library()->isLoaded());
        QPointer<QelModal> cancelled = music->openCreateDialog();
        QVERIFY(cancelled);
        checkButtonStops(cancelled);
        auto* cancel = cancelled->findChild<QPushButton*>(QStringLiteral("CancelButton"));
        QVERIFY(cancel);
        cancel->setFocus(Qt::TabFocusReason);
        key(Qt::Key_Return);
        QTRY_VERIFY(!cancelled);
        QVERIFY(music->library()->playlists().isEmpty());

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

    // Tab leaves the description of a new group or channel without typing into it, and Shift+Tab
    // comes back to it.
    void tabLeavesTheDescription()
    {
        auto* chats = layout().sectionView()->findChild<ChatsListView*>();
        if (!chats)
            chats = qobject_cast<ChatsListView*>(layout().sectionView());
        QVERIFY(chats);
        for (const bool isChannel : {false, true}) {
            QPointer<QelModal> dialog = chats->showCreateChannelDialog(isChannel);
            QVERIFY(dialog);
            auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("NameField"));
            auto* description = dialog->findChild<QPlainTextEdit*>(QStringLiteral("DescriptionField"));
            QTRY_COMPARE(focused(), static_cast<QWidget*>(name));
            key(Qt::Key_Tab);
            QCOMPARE(focused(), static_cast<QWidget*>(description));
            QTest::keyClicks(description, QStringLiteral("Topic"));
            key(Qt::Key_Tab);
            QVERIFY(focused() != description && dialog->isAncestorOf(focused()));
            QCOMPARE(description->toPlainText(), QStringLiteral("Topic"));
            key(Qt::Key_Backtab);
            QCOMPARE(focused(), static_cast<QWidget*>(description));
            dialog->dismiss();
            QTRY_VERIFY(!dialog);
        }
    }

    // Enter presses a dialog's main button from its one-line field and from the dialog itself.
    void enterPressesTheMainButton()
    {
        auto* chats = layout().sectionView()->findChild<ChatsListView*>();
        if (!chats)
            chats = qobject_cast<ChatsListView*>(layout().sectionView());
        QVERIFY(chats);
        QSignalSpy opened(&s->nav(), &Navigator::channelRequested);
        for (const bool isChannel : {false, true}) {
            QPointer<QelModal> dialog = chats->showCreateChannelDialog(isChannel);
            QVERIFY(dialog);
            auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("NameField"));
            auto* description = dialog->findChild<QPlainTextEdit*>(QStringLiteral("DescriptionField"));
            QTRY_COMPARE(focused(), static_cast<QWidget*>(name));
            QTest::keyClicks(name, isChannel ? QStringLiteral("News") : QStringLiteral("Team"));
            description->setPlainText(QStringLiteral("Тема"));
            key(Qt::Key_Return);
            QTRY_VERIFY(!dialog);
            QTRY_COMPARE(opened.size(), 1);
            const auto made = opened.takeFirst().at(0).value<ChannelInfo>();
            QCOMPARE(made.isChannel, isChannel);
            QCOMPARE(made.description, std::optional<QString>(QStringLiteral("Тема")));
            layout().showSection(Section::chats);
        }

        layout().showSection(Section::settings);
        auto* settings = layout().sectionView()->findChild<SettingsScreen*>();
        if (!settings)
            settings = qobject_cast<SettingsScreen*>(layout().sectionView());
        QVERIFY(settings);
        for (const bool pin : {true, false}) {
            QPointer<DialogPanel> dialog = pin ? settings->showSetAppLockDialog() : settings->showSet2FaDialog();
            QVERIFY(dialog);
            const QString secret = pin ? QStringLiteral("1234") : QStringLiteral("secret1");
            auto* first = dialog->findChild<QLineEdit*>(QStringLiteral("SecretField"));
            auto* second = dialog->findChild<QLineEdit*>(QStringLiteral("RepeatField"));
            first->setFocus(Qt::TabFocusReason);
            QTest::keyClicks(first, secret);
            key(Qt::Key_Return);  // the repeat is missing: the error line, the dialog stays
            QVERIFY(dialog && dialog->isOpen());
            second->setFocus(Qt::TabFocusReason);
            QTest::keyClicks(second, secret);
            key(Qt::Key_Return);
            QTRY_VERIFY(!dialog || !dialog->isOpen());
        }
        QPointer<DialogPanel> output = settings->showAudioOutputDialog();
        QVERIFY(output);
        QTRY_VERIFY(output->isAncestorOf(focused()) || focused() == output || focused() == output->modal());
        key(Qt::Key_Return);
        QTRY_VERIFY(!output || !output->isOpen());
    }

    // Enter on a friend opens the chat with the keyboard in its composer; so does the end of an
    // attachment's file dialog, whatever held the focus before it.
    void composerHasTheKeyboard()
    {
        ChatScreen* chat = nullptr;
        MainLayout* main = &layout();
        // The second time in the wide window the chat is open already.
        for (const QSize size : {QSize(800, 700), QSize(1280, 750), QSize(1280, 750)}) {
            s->app->resize(size);
            QTRY_COMPARE(layout().isWide(), size.width() > 1000);
            layout().showSection(Section::friends);
            auto* friends = layout().sectionView()->findChild<QListView*>(QStringLiteral("FriendsList"));
            QVERIFY(friends);
            QTRY_COMPARE(friends->model()->rowCount(), 1);
            friends->setFocus(Qt::TabFocusReason);
            QCOMPARE(friends->currentIndex().row(), 0);
            key(Qt::Key_Return);
            const auto opened = [&] {
                chat = qobject_cast<ChatScreen*>(main->isWide() ? main->stageConversation() : s->app->pages()->top());
                return chat != nullptr;
            };
            QTRY_VERIFY(opened());
            QCOMPARE(chat->peer().id, friendUser.id);
            QTRY_COMPARE(focused(), static_cast<QWidget*>(chat->composer()->field()));
            QTest::qWait(200);  // the section's own focus settles after the chat's
            QCOMPARE(focused(), static_cast<QWidget*>(chat->composer()->field()));
            QTest::keyClicks(focused(), QStringLiteral("ok"));
            QCOMPARE(chat->composer()->text(), QStringLiteral("ok"));
            chat->composer()->setText(QString());
            if (!main->isWide()) {
                key(Qt::Key_Escape);
                QTRY_COMPARE(s->app->pages()->top(), static_cast<QWidget*>(main));
            }
        }

        layout().rail()->setFocus(Qt::TabFocusReason);
        spawn(chat->pickAndSendFile());
        QPointer<QFileDialog> dialog;
        QTRY_VERIFY((dialog = chat->window()->findChild<QFileDialog*>()) != nullptr);
        QTRY_VERIFY(dialog->isVisible());
        dialog->reject();
        QTRY_VERIFY(!dialog);
        // The window manager gives the window back its keyboard.
        s->app->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(s->app.get()));
        QTRY_COMPARE(focused(), static_cast<QWidget*>(chat->composer()->field()));
        // The file dialog is meant to be a window of its own.
        strays.seen.removeIf([](const QString& w) { return w.startsWith(QLatin1String("QFileDialog")); });
    }

    // A dialog closed with the mouse hands the keyboard back to where it was before, and the
    // rail shows no ring it was never given.
    void closedDialogLeavesNoRingOnTheRail()
    {
        auto* search = layout().sectionView()->findChild<QelSearchBar*>();
        QVERIFY(search);
        QWidget* field = search->findChild<QLineEdit*>();
        QVERIFY(field);
        field->setFocus(Qt::MouseFocusReason);
        QTRY_COMPARE(focused(), field);
        auto* chats = layout().sectionView()->findChild<ChatsListView*>();
        if (!chats)
            chats = qobject_cast<ChatsListView*>(layout().sectionView());
        for (const bool byEscape : {false, true}) {
            QPointer<QelModal> dialog = chats->showCreateChannelDialog(false);
            QVERIFY(dialog);
            QTRY_VERIFY(dialog->isAncestorOf(focused()));
            if (byEscape)
                key(Qt::Key_Escape);
            else
                QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(4, 4));  // on the scrim
            QTRY_VERIFY(!dialog);
            QCOMPARE(focused(), field);
            QVERIFY(!layout().rail()->hasFocus());
        }
    }

    // The chips' rings are whole: the focus draws above and below a chip as well as beside it,
    // not cut off by the row the chips stand in.
    void chipRingsAreWhole()
    {
        QWidget* window = s->app.get();
        for (const Section section : {Section::chats, Section::calls}) {
            layout().showSection(section);
            QTRY_VERIFY(layout().sectionView() && layout().sectionView()->isVisible());
            QWidget* chip = layout().sectionView()->findChild<QWidget*>(
                section == Section::chats ? QStringLiteral("CategoryChip0") : QStringLiteral("CallFilter_all"));
            QVERIFY(chip);
            QTRY_VERIFY(chip->isVisible());
            const auto band = [&](int y) {
                return window->grab(QRect(chip->mapTo(window, QPoint(chip->width() / 4, y)), QSize(chip->width() / 2, 2))).toImage();
            };
            layout().rail()->setFocus(Qt::TabFocusReason);
            QCoreApplication::processEvents();
            const QImage above = band(-4), below = band(chip->height() + 2);
            chip->setFocus(Qt::TabFocusReason);
            QCoreApplication::processEvents();
            QVERIFY2(band(-4) != above, chip->objectName().toLatin1());
            QVERIFY2(band(chip->height() + 2) != below, chip->objectName().toLatin1());
        }
    }

    // Every stop of every section, wide and narrow, shows its whole ring: what the focus adds
    // around a stop reaches as far on each side as on the opposite one; a ring cut off by the
    // container around the stop reaches less far on that side.
    void ringsAreWholeEverywhere()
    {
        QVERIFY(openFriendChat());
        QWidget* window = s->app.get();
        constexpr int kAround = 6;  // the ring's reach, short of a neighbour's
        QStringList cut;
        for (const QSize size : {QSize(1280, 750), QSize(960, 600)}) {
            s->app->resize(size);
            for (const Section section : {Section::chats, Section::calls, Section::friends, Section::settings, Section::music}) {
                layout().showSection(section);
                QTRY_VERIFY(layout().sectionView() && layout().sectionView()->isVisible());
                QCoreApplication::processEvents();
                for (QWidget* stop : layout().tabStops()) {
                    // Fields and rows draw their rings inside themselves.
                    if (!stop->isVisible() || !stop->findChild<OutsidePainter*>(QString(), Qt::FindDirectChildrenOnly))
                        continue;
                    const QRect area(stop->mapTo(window, QPoint(0, 0)) - QPoint(kAround, kAround),
                                     stop->size() + QSize(2 * kAround, 2 * kAround));
                    if (!window->rect().contains(area) || stop->visibleRegion().boundingRect() != stop->rect())
                        continue;  // partly out of view
                    layout().rail()->setFocus(Qt::TabFocusReason);
                    QCoreApplication::processEvents();
                    const QImage without = window->grab(area).toImage();
                    stop->setFocus(Qt::TabFocusReason);
                    QCoreApplication::processEvents();
                    const QImage with = window->grab(area).toImage();
                    QRect changed;
                    for (int y = 0; y < with.height(); ++y)
                        for (int x = 0; x < with.width(); ++x)
                            if (with.pixel(x, y) != without.pixel(x, y))
                                changed |= QRect(x, y, 1, 1);
                    if (changed.isEmpty())
                        continue;
                    const QRect inner(kAround, kAround, stop->width(), stop->height());
                    const int left = inner.left() - changed.left(), right = changed.right() - inner.right();
                    const int top = inner.top() - changed.top(), bottom = changed.bottom() - inner.bottom();
                    if (std::abs(left - right) > 1 || std::abs(top - bottom) > 1)
                        cut << QStringLiteral("%1x%2, section %3: %4 %5 (left %6, right %7, top %8, bottom %9)")
                                   .arg(size.width()).arg(size.height()).arg(int(section))
                                   .arg(QString::fromLatin1(stop->metaObject()->className()), stop->objectName())
                                   .arg(left).arg(right).arg(top).arg(bottom);
                }
            }
        }
        cut.removeDuplicates();
        QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QLatin1Char('\n'))));
    }

    // The Calls section's filters are stops with the ring, and Space or Enter chooses one.
    void callFiltersAreStops()
    {
        layout().showSection(Section::calls);
        auto* calls = layout().sectionView()->findChild<CallsScreen*>();
        if (!calls)
            calls = qobject_cast<CallsScreen*>(layout().sectionView());
        QVERIFY(calls);
        QWidget* all = calls->findChild<QWidget*>(QStringLiteral("CallFilter_all"));
        QWidget* missed = calls->findChild<QWidget*>(QStringLiteral("CallFilter_missed"));
        QVERIFY(all && missed);
        QTRY_VERIFY(missed->isVisible());
        const QList<QWidget*> stops = layout().tabStops();
        QVERIFY(stops.contains(all) && stops.contains(missed));
        QCOMPARE(stops.indexOf(missed), stops.indexOf(all) + 1);
        const QImage without = around(missed);
        all->setFocus(Qt::TabFocusReason);
        key(Qt::Key_Tab);
        QCOMPARE(focused(), missed);
        QTRY_VERIFY(around(missed) != without);
        key(Qt::Key_Space);
        QCOMPARE(calls->filter(), QStringLiteral("missed"));
        key(Qt::Key_Backtab);
        key(Qt::Key_Return);
        QCOMPARE(calls->filter(), QStringLiteral("all"));
    }

    // The friends screen's segments are one stop: Left and Right choose the tab beside. The music
    // section's lists are stops too: arrows move the ring over the rows and Enter opens one.
    void segmentsAndMusicLists()
    {
        layout().showSection(Section::friends);
        QWidget* friendsScreen = layout().sectionView();
        QWidget* segments = friendsScreen->findChild<QWidget*>(QStringLiteral("SegmentBar"));
        QVERIFY(segments);
        auto* tabs = segments->parentWidget()->findChild<QStackedWidget*>();
        QVERIFY(tabs);
        QVERIFY(layout().tabStops().contains(segments));
        const QImage without = around(segments);
        segments->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(around(segments) != without);
        QCOMPARE(tabs->currentIndex(), 0);
        key(Qt::Key_Right);
        QCOMPARE(tabs->currentIndex(), 1);
        key(Qt::Key_End);
        QCOMPARE(tabs->currentIndex(), 2);
        key(Qt::Key_Right);
        QCOMPARE(tabs->currentIndex(), 2);
        key(Qt::Key_Left);
        QCOMPARE(tabs->currentIndex(), 1);
        key(Qt::Key_Home);
        QCOMPARE(tabs->currentIndex(), 0);

        layout().showSection(Section::music);
        auto* music = qobject_cast<MusicScreen*>(layout().sectionView());
        QVERIFY(music);
        QTRY_VERIFY(music->library()->isLoaded());
        for (const QString& title : {QStringLiteral("Первый"), QStringLiteral("Второй")})
            QVERIFY(music->library()->createPlaylist(title));
        auto* playlists = music->findChild<QListView*>(QStringLiteral("PlaylistList"));
        QVERIFY(playlists);
        QTRY_COMPARE(playlists->model()->rowCount(), 2);
        music->library()->select(0);
        QVERIFY(layout().tabStops().contains(playlists));
        playlists->setFocus(Qt::TabFocusReason);
        QCOMPARE(playlists->currentIndex().row(), 0);
        key(Qt::Key_Down);
        QCOMPARE(playlists->currentIndex().row(), 1);
        key(Qt::Key_Return);
        QTRY_COMPARE(music->library()->selectedIndex(), 1);
    }
};

QTEST_MAIN(TestKeyboard)
#include "test_keyboard.moc"
