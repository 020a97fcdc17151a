// The calls screen over a real session: the history with its filter and search, local call
// times, the in-call view following a call with another real client, calling back from the
// history, and the friend picker.

#include "call_fixture.h"

#include "core/app_root.h"
#include "media/call_record.h"
#include "screens/calls/call_history_list.h"
#include "screens/calls/calls_screen.h"
#include "screens/calls/friends_picker.h"
#include "screens/calls/in_call_view.h"
#include "screens/register_screens.h"
#include "screens/screen_context.h"
#include "shell/navigation.h"
#include "storage/preferences_store.h"
#include "widgets/qel_button.h"
#include "widgets/qel_icon_box.h"
#include "widgets/qel_search_bar.h"

#include <QApplication>
#include <QHelpEvent>
#include <QScrollBar>
#include <QStyleOptionViewItem>
#include <QToolTip>
#include <QLineEdit>
#include <QListView>
#include <QTemporaryDir>
#include <QTest>

#include <cstdlib>
#include <functional>
#include <ctime>

using namespace qel;
using namespace qel::test;

namespace {

// The name also serves as id and, behind "id-", as peer id, so records in one history need
// different names. The duration text follows `missed` alone: a missed record reads "Пропущен" in
// either direction, any other one "01:05".
CallRecord record(const QString& name, std::optional<QString> username, bool incoming, bool missed)
{
    CallRecord r;
    r.id = name;
    r.peerId = QStringLiteral("id-") + name;
    r.name = name;
    r.username = std::move(username);
    r.isIncoming = incoming;
    r.isMissed = missed;
    r.duration = missed ? QStringLiteral("Пропущен") : QStringLiteral("01:05");
    r.timestamp = IsoTime::nowLocal();
    return r;
}

// Reads the model behind the list rather than the painted rows, so filter and search results can
// be compared in list order, including rows scrolled out of view.
QStringList shownNames(const CallsScreen& screen)
{
    QStringList names;
    for (const CallRecord& r : screen.historyModel()->records())
        names << r.name;
    return names;
}

// Each row of `list` fits it (no sideways scroll bar, its button whole inside), draws its avatar
// (the gradient `avatarX` pixels in from the row's left, where the card is dark otherwise) and
// names its button in a tooltip when it has one.
void checkRowsPaintAvatars(QListView* list, int avatarX, const std::function<QRectF(const QRect&)>& button,
                           const QString& tooltip)
{
    QCoreApplication::processEvents();  // the list lays its rows out
    QVERIFY(!list->horizontalScrollBar()->isVisible());
    // One picture of the viewport serves all the rows, so only what is painted inside it can be
    // sampled below.
    const QImage shown = list->viewport()->grab().toImage();
    for (int i = 0; i < list->model()->rowCount(); ++i) {
        const QModelIndex index = list->model()->index(i, 0);
        const QRect row = list->visualRect(index);
        // A row cut off by the lower edge is not wholly in the picture, and the rows after it lie
        // lower still.
        if (row.bottom() >= list->viewport()->height())
            break;
        QVERIFY(row.right() < list->viewport()->width());
        QVERIFY(button(row).right() < list->viewport()->width());
        // Both samples come from the same column: one at mid-height, where the avatar should be,
        // one 3 pixels below the row's top, where only the card is. The differences in red, green
        // and blue are added up and must exceed 60, so 20 in each channel is just too little.
        const QColor avatar = shown.pixelColor(row.left() + avatarX, row.center().y());
        const QColor plain = shown.pixelColor(row.left() + avatarX, row.top() + 3);
        const int apart = qAbs(avatar.red() - plain.red()) + qAbs(avatar.green() - plain.green()) + qAbs(avatar.blue() - plain.blue());
        QVERIFY2(apart > 60, qPrintable(avatar.name() + QLatin1Char('/') + plain.name()));
        if (!tooltip.isEmpty()) {
            // The delegate is asked directly, with no real hovering, so the option carries only
            // the row's rectangle. The event needs the button's centre twice: in viewport
            // coordinates and on the screen.
            QStyleOptionViewItem option;
            option.rect = row;
            QHelpEvent help(QEvent::ToolTip, button(row).center().toPoint(), list->viewport()->mapToGlobal(button(row).center().toPoint()));
            QVERIFY(list->itemDelegate()->helpEvent(&help, list, option, index));
            QTRY_COMPARE(QToolTip::text(), tooltip);
            // Without this, the text left by one row would satisfy the check for the next, since
            // every row has the same tooltip.
            QToolTip::hideText();
        }
    }
}

// A click on the call-back button of the first history entry.
void callBackFirstEntry(QListView* list)
{
    QCoreApplication::processEvents();  // the list lays its rows out
    const QRect row = list->visualRect(list->model()->index(0, 0));
    // The delegate paints the button and there is no widget to click, so the click goes to the
    // viewport at the place the delegate computes for that row.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, CallHistoryDelegate::callBackRect(row).center().toPoint());
}

}  // namespace

// The server lives for the whole run, while directory, root, page stack and navigator are made
// anew for each test. Tests stay apart on the shared server by taking new users from `users`.
class TestCallsScreen : public QObject {
    Q_OBJECT
    std::unique_ptr<TestServer> server;
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<AppRoot> root;
    std::unique_ptr<PageStack> stack;
    std::unique_ptr<Navigator> nav;
    UserSupply users{QStringLiteral("screen"), QStringLiteral("Screen")};

    TestUser newUser() { return users.next(*server); }

    // The page the calls section's route makes, as the main layout makes it, on the page stack.
    CallsScreen* pushCallsPage(CallParty& me, bool embedded)
    {
        // The cast gives null when the route makes another kind of page. The helper returns a
        // value, so the QVERIFY macros, which return nothing, cannot be used here, and a wrong
        // page aborts the run.
        auto* screen = qobject_cast<CallsScreen*>(
            nav->make(routes::callsSection, {{QStringLiteral("embedded"), embedded}}, me.session.get()));
        if (!screen || screen->embedded() != embedded)
            qFatal("the calls section is not the calls screen as asked for");
        stack->push(screen);
        return screen;
    }

    // The user's session as the current one, and a calls screen over it on the page stack.
    CallsScreen* showScreen(CallParty& me, bool embedded)
    {
        // The order matters: the page is made over `me.session`, which `attach` has to set first.
        me.attach(openSession(*root, me.user));
        if (!me.connectSocket())
            qFatal("the socket did not connect");
        return pushCallsPage(me, embedded);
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
        root = makeRoot(dir->path(), server->address());
        stack = std::make_unique<PageStack>();
        stack->resize(1100, 760);
        nav = std::make_unique<Navigator>(stack.get());
        // The context refers to this test's root and navigator, so the registration is repeated
        // for each test and must not be used after cleanup.
        registerScreens(ScreenContext{*root, *nav});
        stack->show();
    }

    void cleanup()
    {
        // Torn down against the order of creation: the navigator points to the stack, and the
        // pages on the stack work with the root.
        nav.reset();
        stack.reset();
        closeRoot(root);
    }

    void historyIsFilteredAndSearched_data()
    {
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("shown");  // empty: the empty card
        const QStringList all{"Анна Петрова", "Борис", "CARL"};
        QTest::newRow("everything") << "all" << "" << all;
        // Anna's missed call came in and Boris's went out, so both stay; CARL's was answered and
        // drops out.
        QTest::newRow("missed only, whatever the direction") << "missed" << "" << QStringList{"Анна Петрова", "Борис"};
        QTest::newRow("small letters find capitals") << "all" << "carl" << QStringList{"CARL"};
        QTest::newRow("capitals find small letters") << "all" << "ПЕТРОВА" << QStringList{"Анна Петрова"};
        // The blanks are cut and case is ignored: "  anna_P " becomes "anna_P" and finds "anna_p",
        // which the shown name does not contain.
        QTest::newRow("by username, blanks around") << "all" << "  anna_P " << QStringList{"Анна Петрова"};
        QTest::newRow("without a username, by name") << "all" << "бор" << QStringList{"Борис"};
        QTest::newRow("blanks only") << "all" << "   " << all;
        QTest::newRow("no hit") << "all" << "zz" << QStringList();
        // "carl" alone would find CARL, but that call was not missed: a record has to pass both
        // filter and search.
        QTest::newRow("no missed hit") << "missed" << "carl" << QStringList();
    }

    void historyIsFilteredAndSearched()
    {
        QFETCH(QString, filter);
        QFETCH(QString, query);
        QFETCH(QStringList, shown);
        CallParty me;
        me.user = newUser();
        // Stored before the session opens, under the user's own key, because the screen has to
        // show these calls without any having been made in this session.
        await(root->preferences().setString(
            QStringLiteral("qel_call_history_") + me.user.id,
            writeCallHistory({record("Анна Петрова", QStringLiteral("anna_p"), true, true),
                              record("Борис", std::nullopt, false, true), record("CARL", QStringLiteral("carl_x"), true, false)})));
        CallsScreen* screen = showScreen(me, true);
        QVERIFY(!screen->showsCallView());
        QCOMPARE(shownNames(*screen).size(), 3);
        // Runs for the "everything" row only; the "blanks only" query is not empty before
        // trimming. The avatar is sampled 22 pixels in.
        if (filter == QLatin1String("all") && query.isEmpty())
            checkRowsPaintAvatars(screen->historyList(), 14 + 8, [](const QRect& row) {
                return CallHistoryDelegate::callBackRect(row);
            }, CallHistoryDelegate::kCallBackTooltip);

        screen->setFilter(filter);
        for (const QChar c : query)  // typed, as the user does (keyClicks knows Latin-1 only)
            QTest::sendKeyEvent(QTest::Click, screen->searchBar()->field(), Qt::Key_unknown, QString(c), Qt::NoModifier);
        QCOMPARE(screen->query(), query.trimmed());
        QCOMPARE(shownNames(*screen), shown);
        // The empty card stands in for the list exactly when nothing passes, even though the
        // history itself still holds three calls.
        QCOMPARE(screen->showsEmptyCard(), shown.isEmpty());
    }

    void callTimesAreLocal_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("shown");
        // This process runs three hours ahead of UTC (see main).
        QTest::newRow("UTC, across the new year") << "2023-12-31T23:59:00Z" << "02:59, 01.01";
        // A time without a zone is taken as local, so 09:05 stays 09:05, and the half second is
        // dropped.
        QTest::newRow("local, leading zeros") << "2024-11-03T09:05:00.500" << "09:05, 03.11";
    }

    void callTimesAreLocal()
    {
        QFETCH(QString, stored);
        QFETCH(QString, shown);
        // For the first row, 23:59 UTC on 31 December plus three hours is 02:59 on 1 January, so
        // the day and month must be taken after the conversion.
        QCOMPARE(formatCallTime(IsoTime::parse(stored)), shown);
    }

    // The in-call view while another client calls, while the call runs and after it; then a
    // call back from the history entry it left, which the other side declines.
    void inCallViewFollowsTheCall()
    {
        CallParty me, other;
        me.user = newUser();
        other.user = newUser();
        QVERIFY(server->makeFriends(me.user, other.user));
        CallsScreen* screen = showScreen(me, false);
        // The other client shares the root but gets its session from `makeSession`, so that `me`
        // remains the current user whose calls the screen follows.
        other.attach(makeSession(*root, other.user));
        QVERIFY(other.connectSocket());
        QVERIFY(screen->showsEmptyCard());
        // The same view object serves both calls below, so the pointer is taken once.
        InCallView* view = screen->callView();

        other.calls().startCall(other.friendRecord(me.user));
        QTRY_VERIFY(screen->showsCallView());
        QCOMPARE(view->statusText(), QStringLiteral("Входящий звонок..."));
        // `mid(6)` drops as many characters as the prefix "screen" has; the rest of the login is
        // expected in both the name and the username.
        QCOMPARE(view->peerName(), QStringLiteral("Screen ") + other.user.login.mid(6));
        QCOMPARE(view->usernameText(), QStringLiteral("@screen_") + other.user.login.mid(6));
        QCOMPARE(view->badgeText(), QStringLiteral("АУДИОЗВОНОК"));
        QVERIFY(view->pulseRunning());
        QCOMPARE(view->controls().size(), 2);

        QTest::mouseClick(view->controls().at(1), Qt::LeftButton);  // accept
        QTRY_COMPARE(other.calls().status(), CallStatus::connected);
        QCOMPARE(view->badgeText(), QStringLiteral("ЗАЩИЩЁННЫЙ ГОЛОС"));
        // This text stands for one second only. A slow step put between the accept and this wait
        // could let it pass to 00:02 unseen.
        QTRY_COMPARE_WITH_TIMEOUT(view->statusText(), QStringLiteral("Звонок идёт • 00:01"), 2500);
        // Compared with the service's own warning, so the test does not depend on the audio
        // devices of the machine.
        QCOMPARE(view->warningText(), me.calls().audioWarning());
        // Fetched again because the set changes with the call's state: index 1 accepted the call
        // while it rang and is the speaker now.
        const QList<CallControlButton*> controls = view->controls();
        QCOMPARE(controls.size(), 3);
        QTest::mouseClick(controls.at(0), Qt::LeftButton);
        QVERIFY(me.calls().isMuted());
        QCOMPARE(controls.at(0)->icon(), QStringLiteral("mic_off"));
        QTest::mouseClick(controls.at(1), Qt::LeftButton);
        QVERIFY(!me.calls().isSpeakerOn());
        QCOMPARE(controls.at(1)->icon(), QStringLiteral("volume_down"));

        QTest::mouseClick(controls.at(2), Qt::LeftButton);  // hang up
        // The user's own side changes within the click and needs no wait; the other side learns of
        // it through the server.
        QVERIFY(!screen->showsCallView());
        QVERIFY(!view->pulseRunning());
        QTRY_COMPARE(other.calls().status(), CallStatus::idle);
        QCOMPARE(screen->historyModel()->records().size(), 1);
        const CallRecord last = screen->historyModel()->records().first();
        QCOMPARE(last.peerId, other.user.id);
        QVERIFY(last.isIncoming && !last.isMissed);

        // Calling back from that entry; mute and speaker act while it rings.
        callBackFirstEntry(screen->historyList());
        QCOMPARE(me.calls().status(), CallStatus::outgoingRinging);
        QCOMPARE(me.calls().peer()->id, other.user.id);
        QVERIFY(screen->showsCallView());
        QCOMPARE(view->statusText(), QStringLiteral("Идут гудки..."));
        QCOMPARE(view->controls().size(), 3);
        QTest::mouseClick(view->controls().at(0), Qt::LeftButton);
        // The first call ended muted. One click giving muted again shows that the new call began
        // unmuted; a mute carried over would have been switched off here.
        QVERIFY(me.calls().isMuted());
        QTRY_COMPARE(other.calls().status(), CallStatus::incomingRinging);
        other.calls().rejectCall();
        QTRY_VERIFY(!screen->showsCallView());
        // The newest call comes first, so the declined one now stands above the answered one.
        QCOMPARE(screen->historyModel()->records().first().duration, QStringLiteral("Вызов отклонён"));
        QCOMPARE(screen->historyModel()->records().size(), 2);
    }

    // Each of the three ways to a new call opens the picker once the friend list is there.
    void newCallOpensThePicker_data()
    {
        QTest::addColumn<bool>("embedded");
        QTest::addColumn<QString>("how");
        QTest::newRow("header button") << true << "Новый звонок";
        QTest::newRow("title bar") << false << "title bar";
        QTest::newRow("empty card") << true << "Позвонить другу";
    }

    void newCallOpensThePicker()
    {
        QFETCH(bool, embedded);
        QFETCH(QString, how);
        CallParty me;
        me.user = newUser();
        const TestUser first = newUser(), second = newUser();
        QVERIFY(server->makeFriends(me.user, first) && server->makeFriends(me.user, second));
        CallsScreen* screen = showScreen(me, embedded);
        QWidget* trigger = nullptr;
        // Visibility counts because a button with the same label may exist on the screen while
        // hidden.
        for (QelButton* b : screen->findChildren<QelButton*>())
            if (b->label() == how && b->isVisibleTo(screen))
                trigger = b;
        // The title bar's icon has no label to match, so it is found by its tooltip.
        for (QelIconBox* b : screen->findChildren<QelIconBox*>())
            if (how == QLatin1String("title bar") && b->toolTip() == QStringLiteral("Новый звонок"))
                trigger = b;
        QVERIFY(trigger);
        QTest::mouseClick(trigger, Qt::LeftButton);
        FriendsPickerSheet* sheet = nullptr;
        // Searched from the window, as the sheet need not be a child of the screen, and awaited,
        // as it appears only after the friend list has arrived.
        QTRY_VERIFY((sheet = stack->window()->findChild<FriendsPickerSheet*>()) != nullptr);
        // Turns null when the sheet is deleted, so its closing can be seen without touching the
        // dead object.
        QPointer<FriendsPickerSheet> alive(sheet);
        QCoreApplication::processEvents();
        QListView* list = sheet->list();
        QVERIFY(list);
        QCOMPARE(list->model()->rowCount(), 2);
        checkRowsPaintAvatars(list, 8 + 8, [](const QRect& row) { return FriendRowDelegate::callRect(row); }, QString());

        // A row acts only through its call icon.
        const QRect row = list->visualRect(list->model()->index(1, 0));
        // A quarter of the width left of the centre: in a row 400 pixels wide, about 100 from its
        // left edge, well away from the icon.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row.center() - QPoint(row.width() / 4, 0));
        QVERIFY(alive);
        QCOMPARE(me.calls().status(), CallStatus::idle);
        // Read before the click, since the sheet closes with it and the list cannot be asked
        // afterwards.
        const QString picked = list->model()->index(1, 0).data().toString();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, FriendRowDelegate::callRect(row).center().toPoint());
        QTRY_VERIFY(!alive);
        QCOMPARE(me.calls().status(), CallStatus::outgoingRinging);
        QCOMPARE(me.calls().peer()->label(), picked);
        me.calls().hangup();
    }

    void pickerWithoutFriends_data()
    {
        QTest::addColumn<bool>("requestFails");
        QTest::newRow("no friends") << false;
        QTest::newRow("the friend list cannot be had") << true;
    }

    void pickerWithoutFriends()
    {
        QFETCH(bool, requestFails);
        CallParty me;
        me.user = newUser();
        // The server should refuse the friend request with this token. No socket is connected in
        // this test, as `showScreen` would abort the run when that failed.
        if (requestFails)
            me.user.token = QStringLiteral("not-a-token");
        me.attach(openSession(*root, me.user));
        CallsScreen* screen = pushCallsPage(me, true);
        FriendsPickerSheet* sheet = await(screen->showFriendsPicker());
        QVERIFY(sheet);
        // A failed request looks the same to the user as having no friends: a sheet with the hint
        // and no list.
        QVERIFY(!sheet->list());
        QCOMPARE(sheet->emptyText(),
                 QStringLiteral("У вас пока нет друзей для звонка.\nДобавьте собеседников во вкладке Друзья."));
        sheet->dismiss();
    }

    // A screen that goes while the friend list loads opens no picker.
    void pickerOfAClosedScreenStaysShut()
    {
        CallParty me;
        me.user = newUser();
        CallsScreen* screen = showScreen(me, true);
        // A QCoro task starts running at once, so the request is already under way when the screen
        // is removed on the next line. The task is kept to be awaited afterwards.
        QCoro::Task<FriendsPickerSheet*> opening = screen->showFriendsPicker();
        stack->remove(screen);
        // The task still finishes after its screen has gone, and reports that no sheet was made.
        // It can only be moved, not copied.
        QCOMPARE(await(std::move(opening)), nullptr);
        QVERIFY(!stack->window()->findChild<FriendsPickerSheet*>());
    }
};

// Written out instead of using QTEST_MAIN because the time zone has to be set before the
// application starts.
int main(int argc, char** argv)
{
    // Zone names of this form count the other way round: "GMT-3" lies three hours ahead of UTC.
    qputenv("TZ", "Etc/GMT-3");  // UTC+3
    // Makes the C library take up the changed variable.
    tzset();
    QApplication app(argc, argv);
    TestCallsScreen test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_calls_screen.moc"
