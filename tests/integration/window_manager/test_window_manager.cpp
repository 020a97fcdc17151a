// The main window under a real window manager (openbox on a display of this test's own): what
// the window manager makes of the window's own steps, at its own pace, is what the user gets.

#include "app_fixture.h"
#include "await_task.h"
#include "private_display.h"

#include "base/spawn.h"
#include "core/app_root.h"
#include "core/session.h"
#include "desktop/desktop_window_service.h"
#include "islands/floating_island_view.h"
#include "media/audio_player_service.h"
#include "screens/register_screens.h"
#include "screens/screen_context.h"
#include "shell/main_window.h"
#include "shell/messenger_app.h"
#include "shell/navigation.h"
#include "shell/qt_window_control.h"
#include "storage/preferences_store.h"
#include "storage/secret_store.h"
#include "widgets/qel_title_bar.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QToolTip>
#include <QWindow>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

using namespace qel;
using namespace qel::test;

namespace {

PrivateDisplay* g_display = nullptr;

// Where a drag of the window starts.
enum class DragStart { rightEdge, titleBar, island };

// The X window as it stands: the platform re-creates it on some flag changes, behind the widget.
std::uint32_t idOf(QWidget& window)
{
    window.winId();
    return std::uint32_t(window.windowHandle()->winId());
}

xcb_connection_t* programConnection()
{
    return qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
}

// Counts the news of the test's mark on one window of the program, as the program takes it in.
class MarkSeen : public QAbstractNativeEventFilter {
public:
    explicit MarkSeen(std::uint32_t window) : _window(window)
    {
        constexpr const char* kName = "QEL_TEST_MARK";
        const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
            xcb_intern_atom_reply(programConnection(),
                                  xcb_intern_atom(programConnection(), 0, std::uint16_t(std::strlen(kName)), kName), nullptr),
            &std::free);
        _atom = atom ? atom->atom : 0;
        qApp->installNativeEventFilter(this);
    }
    ~MarkSeen() override { qApp->removeNativeEventFilter(this); }
    int count = 0;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if (eventType == "xcb_generic_event_t" && (event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
            const auto* changed = reinterpret_cast<const xcb_property_notify_event_t*>(event);
            if (changed->window == _window && changed->atom == _atom)
                ++count;
        }
        return false;
    }

private:
    std::uint32_t _window;
    std::uint32_t _atom = 0;
};

}  // namespace

class TestWindowManager : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    std::unique_ptr<TestServer> _server;
    std::unique_ptr<AppRoot> _root;
    std::shared_ptr<Session> _session;
    int _quits = 0;  // the program's ends the service asked for
    // A window of the program's that only carries the test's marks.
    QWidget _marker;
    std::uint32_t _markWindow = 0;
    std::unique_ptr<MarkSeen> _marks;
    bool _windowManagerHeld = false;

    PrivateDisplay& display() { return *g_display; }

    // The window is on the screen as the window manager shows it, in its task list.
    bool shownNormally(QWidget& window)
    {
        return display().wmState(idOf(window)) == PrivateDisplay::WmState::normal && display().isListed(idOf(window));
    }
    // Minimised with its taskbar button: the window manager lists it and can bring it back.
    bool minimisedWithItsButton(QWidget& window)
    {
        const std::uint32_t id = idOf(window);
        return display().wmState(id) == PrivateDisplay::WmState::iconic && display().isListed(id)
               && !display().netWmState(id).contains(QStringLiteral("_NET_WM_STATE_SKIP_TASKBAR"));
    }

    // What the window manager and Qt each hold of the window, for a failure's message.
    QString describe(QWidget& window)
    {
        const std::uint32_t id = idOf(window);
        return QStringLiteral("Qt: visible %1, minimised %2; window manager: state %3, listed %4, %5")
            .arg(window.isVisible())
            .arg(window.isMinimized())
            .arg(int(display().wmState(id)))
            .arg(display().isListed(id))
            .arg(display().netWmState(id).join(QLatin1Char(',')));
    }

    // The messenger's window as the program shows it, its closes going through the service.
    void showMessenger(MainWindow& window)
    {
        window.applyStartGeometry();
        DesktopWindowService& desktop = _root->desktop();
        desktop.setWindowControl(window.windowControl());
        desktop.setQuitHandler([this] { ++_quits; });
        window.setCloseRequestHandler([&desktop] { spawn(desktop.handleCloseRequest(), QStringLiteral("close")); });
        AppRoot& root = *_root;
        window.mount(new MessengerApp(root, [&root](Navigator& nav) { registerScreens(ScreenContext{root, nav}); }));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY(shownNormally(window));
    }
    // Music plays and the window manager's close turns the window into the island.
    void closeIntoIsland(MainWindow& window)
    {
        AudioTrack song;
        song.id = QStringLiteral("m");
        song.title = QStringLiteral("Song");
        _session->player().playTrack(song);
        display().requestClose(idOf(window));
        QTRY_VERIFY(_session->player().isFloatingDesktopMode() && !_root->desktop().isEnteringFloatingDesktopMode());
        QTRY_VERIFY2(shownNormally(window), qPrintable(describe(window)));
        auto* view = window.findChild<DesktopFloatingIslandView*>();
        QVERIFY(view);
        QTRY_VERIFY(view->isVisible() && view->hasTrack());
    }
    // Back once the program and then the window manager have taken in all the server gave them
    // so far, and what the program did about it: a mark behind the events reaches the program,
    // its own requests are through, and the window manager answers a request made after them.
    // A window manager held still is not waited for.
    void settle()
    {
        const int before = _marks->count;
        display().mark(_markWindow);
        QTRY_VERIFY(_marks->count > before);
        QCoreApplication::processEvents();
        std::free(xcb_get_input_focus_reply(programConnection(), xcb_get_input_focus(programConnection()), nullptr));
        if (!_windowManagerHeld)
            QVERIFY(display().syncWithWindowManager());
    }
    void holdWindowManager(bool held)
    {
        display().holdWindowManager(held);
        _windowManagerHeld = held;
    }
    // Back once the window manager has put the window where the program has it: before that,
    // the frame can still stand where the window was (the island's, where the messenger was).
    void placedAsTheProgramHasIt(QWidget& window)
    {
        settle();
        QTRY_COMPARE(display().frameGeometry(idOf(window)).topLeft(), window.pos());
    }
    // After settle(): `holds` stays true for a while, in case the window manager acts late.
    template<typename Check>
    static bool staysSo(Check holds)
    {
        QElapsedTimer time;
        time.start();
        while (time.elapsed() < 500) {
            if (!holds())
                return false;
            QTest::qWait(20);
        }
        return holds();
    }
    // The real pointer, through the X server as a mouse moves it. `seen`: the program has taken
    // in what came of it before this returns; else its event loop has not run since.
    void pointer(const QStringList& args, bool seen = true)
    {
        QProcess xdotool;
        xdotool.start(QStringLiteral("xdotool"), args);
        QVERIFY(xdotool.waitForFinished(5000));
        QCOMPARE(xdotool.exitCode(), 0);
        if (seen)
            settle();
    }

    // The left button pressed at `at` and released: at once when `path` is empty, else after
    // the pointer went through `path` (offsets from `at`) with the button held. From the step
    // `lateFrom` of the path on the program is busy: it takes in those steps and the release
    // only after the release, as a loaded machine has it. From the step `managerLateFrom` on the
    // window manager is: it gets to the program's request only after the release; the program
    // then takes in the release only after the window manager, and the pointer gone on. The
    // pointer then moves on, button up: a move or a resize still running would follow it.
    void pressAndRelease(const QPoint& at, const QList<QPoint>& path, qsizetype lateFrom = -1, qsizetype managerLateFrom = -1)
    {
        const auto moveTo = [this](const QPoint& p, bool seen = true) {
            pointer({QStringLiteral("mousemove"), QString::number(p.x()), QString::number(p.y())}, seen);
        };
        const QPoint away = at + QPoint(300, 100);
        moveTo(at);
        if (path.isEmpty()) {
            pointer({QStringLiteral("click"), QStringLiteral("1")});
        } else {
            pointer({QStringLiteral("mousedown"), QStringLiteral("1")});
            const bool late = lateFrom >= 0 && lateFrom < path.size();
            for (qsizetype i = 0; i < path.size(); ++i) {
                if (i == managerLateFrom)
                    holdWindowManager(true);
                moveTo(at + path[i], !late || i < lateFrom);
            }
            pointer({QStringLiteral("mouseup"), QStringLiteral("1")}, !late && !_windowManagerHeld);
            if (_windowManagerHeld) {
                holdWindowManager(false);
                QVERIFY(display().syncWithWindowManager());
                moveTo(away, false);
                QVERIFY(display().syncWithWindowManager());
                settle();
                QTRY_VERIFY2(!display().pointerGrabbed(), "a move or resize runs with the button up");
            } else if (late) {
                settle();
            }
        }
        moveTo(away);
    }
    // A move or resize left running ends with the next click, not to disturb what follows.
    void endAnyMoveOrResize() { pointer({QStringLiteral("click"), QStringLiteral("1")}); }

private Q_SLOTS:
    void initTestCase()
    {
        if (!g_display)
            QSKIP("needs Xvfb and openbox");
        _markWindow = idOf(_marker);
        _marks = std::make_unique<MarkSeen>(_markWindow);
        _root = makeRoot(_dir.filePath(QStringLiteral("app")));
        AppUser user;
        user.id = QStringLiteral("u1");
        user.displayName = QStringLiteral("Анна");
        _session = await(_root->openSession(QStringLiteral("token"), user, false));
        _server = std::make_unique<TestServer>();
        QVERIFY2(_server->isRunning(), qPrintable(_server->errorString()));
    }
    // A failed check leaves its window behind: the service lets go of it.
    void init() { _quits = 0; }
    void cleanup()
    {
        if (_root) {
            _root->desktop().setWindowControl(nullptr);
            _root->desktop().setQuitHandler({});
        }
    }
    void cleanupTestCase()
    {
        if (_session)
            _session->player().close();
        _session.reset();
        if (_root)
            closeRoot(_root);
        _server.reset();
    }

    void islandButtonLeavesTheWindowMinimised_data()
    {
        QTest::addColumn<DesktopFloatingIslandView::Control>("button");
        QTest::addColumn<int>("trials");
        // The window manager dropped the window in about one trial of ten: 60 trials miss that
        // once in several hundred runs.
        QTest::newRow("Закрыть плеер") << DesktopFloatingIslandView::Control::closePlayer << 60;
        QTest::newRow("Свернуть в трей") << DesktopFloatingIslandView::Control::hideToTray << 10;
    }
    // Closing the window while music plays turns it into the island; the island's "Закрыть
    // плеер" and "Свернуть в трей" then leave it minimised with its taskbar button, every time,
    // however the window manager's handling of the window's steps interleaves with them.
    void islandButtonLeavesTheWindowMinimised()
    {
        QFETCH(DesktopFloatingIslandView::Control, button);
        QFETCH(int, trials);
        MainWindow window;
        showMessenger(window);
        DesktopWindowService& desktop = _root->desktop();
        QVERIFY(!desktop.hasTray());
        for (int trial = 1; trial <= trials; ++trial) {
            closeIntoIsland(window);
            if (QTest::currentTestFailed())
                return;
            auto* view = window.findChild<DesktopFloatingIslandView*>();
            QTest::mouseClick(view, Qt::LeftButton, {}, view->controlRect(button).center().toPoint());
            QTRY_VERIFY(_session->player().isFloatingDesktopMode() == (button == DesktopFloatingIslandView::Control::hideToTray));
            QTRY_VERIFY2(minimisedWithItsButton(window), qPrintable(QStringLiteral("trial %1: ").arg(trial) + describe(window)));
            // And it stays so.
            settle();
            QVERIFY2(staysSo([&] { return minimisedWithItsButton(window); }), qPrintable(QStringLiteral("trial %1").arg(trial)));
            await(desktop.restoreWindow());
            QTRY_VERIFY(shownNormally(window));
        }
        QCOMPARE(_quits, 0);
    }

    // The island's buttons tell what they do under a resting pointer, while another program's
    // window is the active one, as it is while the island floats over that program.
    void islandButtonsHaveTooltips()
    {
        MainWindow window;
        showMessenger(window);
        closeIntoIsland(window);
        if (QTest::currentTestFailed())
            return;
        QWidget other;
        other.setGeometry(200, 300, 400, 300);
        other.show();
        other.activateWindow();
        QTRY_VERIFY(other.isActiveWindow());
        QVERIFY(!window.isActiveWindow());
        auto* view = window.findChild<DesktopFloatingIslandView*>();
        using Control = DesktopFloatingIslandView::Control;
        const std::pair<Control, QString> buttons[] = {
            {Control::previous, QStringLiteral("Предыдущий трек")},
            {Control::playPause, _session->player().isPlaying() ? QStringLiteral("Пауза") : QStringLiteral("Воспроизведение")},
            {Control::next, QStringLiteral("Следующий трек")},
            {Control::restore, QStringLiteral("Развернуть мессенджер")},
            {Control::hideToTray, QStringLiteral("Свернуть в трей")},
            {Control::closePlayer, QStringLiteral("Закрыть плеер")},
        };
        for (const auto& [control, tip] : buttons) {
            const QPoint at = view->mapToGlobal(view->controlRect(control).center().toPoint());
            pointer({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y())});
            QTRY_COMPARE(QToolTip::isVisible() ? QToolTip::text() : QString(), tip);
        }
        await(_root->desktop().restoreWindow());
    }

    void dragsMoveOrResizeOnlyWhileDragged_data()
    {
        QTest::addColumn<DragStart>("start");
        QTest::addColumn<QList<QPoint>>("path");  // where the pointer goes with the button held
        QTest::addColumn<qsizetype>("lateFrom");  // the step of the path from which the program is busy
        QTest::addColumn<qsizetype>("managerLateFrom");  // and from which the window manager is
        QTest::addColumn<QPoint>("shift");  // of the window; at the right edge, of its width
        const QList<QPoint> drag{{2, 1}, {40, 40}, {80, 80}};
        const std::pair<DragStart, const char*> starts[] = {
            {DragStart::rightEdge, "right edge"}, {DragStart::titleBar, "title bar"}, {DragStart::island, "island"}};
        for (const auto& [start, name] : starts) {
            const auto row = [name](const char* what) -> QTestData& {
                return QTest::newRow(qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(name), QLatin1String(what))));
            };
            // Pressed and released, at once or after a tremor.
            row("click") << start << QList<QPoint>{} << qsizetype(-1) << qsizetype(-1) << QPoint();
            row("click with a tremor") << start << QList<QPoint>{{2, 1}} << qsizetype(-1) << qsizetype(-1) << QPoint();
            // The resize or move starts once the pointer has been dragged past the drag
            // distance, at (40, 40) here, and follows the pointer from there.
            row("drag") << start << drag << qsizetype(-1) << qsizetype(-1) << QPoint(40, 40);
            // And back to where it started: the window is where it was.
            row("drag back to where the move started")
                << start << QList<QPoint>{{2, 1}, {40, 40}, {80, 80}, {40, 40}} << qsizetype(-1) << qsizetype(-1) << QPoint();
            // The program sees the pointer past the drag distance only after the release, and
            // starts the window manager's operation then: the drag is done whole, from the
            // press, and ends with the release.
            row("drag seen after the release") << start << drag << qsizetype(1) << qsizetype(-1) << QPoint(80, 80);
            // The program asks in time, but the window manager gets to it only after the
            // release, which went to the window under the pointer, out of the program's, and
            // follows the pointer, button up, until the program takes that in: the drag is done
            // whole, from the press, and ends with the release. Out of the window above the
            // title bar, whose end is far from the window's.
            const QList<QPoint> out = start == DragStart::titleBar ? QList<QPoint>{{2, -1}, {40, -40}, {80, -80}} : drag;
            row("drag out, the window manager late") << start << out << qsizetype(-1) << qsizetype(1) << out.last();
        }
        // Back, narrowing the window below its least width (960), which it keeps.
        const QList<QPoint> back{{-2, -1}, {-40, -40}, {-80, -80}};
        QTest::newRow("right edge: drag back seen after the release")
            << DragStart::rightEdge << back << qsizetype(1) << qsizetype(-1) << QPoint(-80, 0);
        // The release, inside the window, comes to the program while the window manager is late.
        QTest::newRow("right edge: drag back, the window manager late")
            << DragStart::rightEdge << back << qsizetype(-1) << qsizetype(1) << QPoint(-80, 0);
    }
    // The window's right edge, its title bar and the island's drag handle under a real pointer:
    // a click there leaves no resize or move running; a drag resizes or moves the window with
    // the pointer, and no further.
    void dragsMoveOrResizeOnlyWhileDragged()
    {
        QFETCH(DragStart, start);
        QFETCH(QList<QPoint>, path);
        QFETCH(qsizetype, lateFrom);
        QFETCH(qsizetype, managerLateFrom);
        QFETCH(QPoint, shift);
        MainWindow window;
        if (start == DragStart::rightEdge) {
            window.setMinimumSize(960, 600);
            window.setGeometry(100, 100, 1000, 650);
            window.show();
            QVERIFY(QTest::qWaitForWindowExposed(&window));
            QTRY_VERIFY(shownNormally(window));
            QTRY_COMPARE(display().frameGeometry(idOf(window)).size(), QSize(1000, 650));
            placedAsTheProgramHasIt(window);
            const QRect before = display().frameGeometry(idOf(window));
            pressAndRelease(QPoint(before.right() - 1, before.center().y()), path, lateFrom, managerLateFrom);
            const QSize expected(std::max(1000 + shift.x(), 960), 650);
            const auto sized = [&] { return display().frameGeometry(idOf(window)).size() == expected; };
            const bool held = QTest::qWaitFor(sized) && staysSo(sized);
            const QSize after = display().frameGeometry(idOf(window)).size();
            if (!held)
                endAnyMoveOrResize();
            QVERIFY2(held, qPrintable(QStringLiteral("resized to %1 x %2").arg(after.width()).arg(after.height())));
            return;
        }
        showMessenger(window);
        QPoint at;
        if (start == DragStart::titleBar) {
            // At the title bar's end, clear of the music island's card while music plays.
            auto* bar = window.findChild<TitleDragArea*>();
            QVERIFY(bar && bar->isVisible());
            at = bar->mapToGlobal(QPoint(bar->width() - 10, bar->height() / 2));
            QCOMPARE(QApplication::widgetAt(at), bar);
        } else {
            closeIntoIsland(window);
            if (QTest::currentTestFailed())
                return;
            auto* view = window.findChild<DesktopFloatingIslandView*>();
            at = view->mapToGlobal(view->controlRect(DesktopFloatingIslandView::Control::dragHandle).center().toPoint());
        }
        placedAsTheProgramHasIt(window);
        const QPoint before = display().frameGeometry(idOf(window)).topLeft();
        pressAndRelease(at, path, lateFrom, managerLateFrom);
        const auto moved = [&] { return display().frameGeometry(idOf(window)).topLeft() == before + shift; };
        const bool held = QTest::qWaitFor(moved) && staysSo(moved);
        const QPoint after = display().frameGeometry(idOf(window)).topLeft() - before;
        if (!held)
            endAnyMoveOrResize();
        if (start == DragStart::island)
            await(_root->desktop().restoreWindow());
        QVERIFY2(held, qPrintable(QStringLiteral("moved by %1, %2").arg(after.x()).arg(after.y())));
    }

    void programEndsWhenItsWindowIsGone_data()
    {
        QTest::addColumn<bool>("connectionKilled");
        QTest::addColumn<int>("exitCode");
        // What `xdotool windowclose` does: the program ends as a close does.
        QTest::newRow("window destroyed") << false << 0;
        // Qt itself ends the process when its display is gone.
        QTest::newRow("connection killed") << true << 1;
    }
    // The real program, `qel`, signed in: once another client has taken its window away it ends,
    // and what it stored at its start (the server's name of the user) is there afterwards.
    void programEndsWhenItsWindowIsGone()
    {
        QFETCH(bool, connectionKilled);
        QFETCH(int, exitCode);
        QTemporaryDir folder;
        const QString login = QStringLiteral("gone%1").arg(int(connectionKilled));
        const TestUser u = _server->createUser(login, {}, QStringLiteral("password123"), QStringLiteral("Новое имя"), login);
        {
            std::unique_ptr<AppRoot> root = makeRoot(folder.path(), _server->address());
            QVERIFY(await(root->secrets().write(QStringLiteral("token"), u.token)));
            QVERIFY(await(root->preferences().setString(QStringLiteral("user_id"), u.id)));
            QVERIFY(await(root->preferences().setString(QStringLiteral("display_name"), QStringLiteral("Старое имя"))));
            QVERIFY(await(root->preferences().setString(QStringLiteral("username"), login)));
            closeRoot(root);
        }
        const double sockets = _server->stats().value(QLatin1String("sockets")).toDouble();
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("DISPLAY"), display().name());
        env.insert(QStringLiteral("QEL_DATA_DIR"), folder.path());
        env.insert(QStringLiteral("QEL_SERVER_ADDRESS"), _server->address());
        env.insert(QStringLiteral("QEL_SECRET_BACKEND"), QStringLiteral("file"));
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program.start(QStringLiteral(QEL_PROGRAM_PATH), {});
        QVERIFY(program.waitForStarted());
        std::uint32_t window = 0;
        QTRY_VERIFY_WITH_TIMEOUT((window = display().listedWindowOf(program.processId())) != 0, 15000);
        // Signed in and up: it has stored the server's name and opened its socket.
        QTRY_VERIFY_WITH_TIMEOUT(_server->stats().value(QLatin1String("sockets")).toDouble() > sockets, 15000);
        if (connectionKilled)
            display().killClient(window);
        else
            display().destroyWindow(window);
        const bool ended = program.waitForFinished(10000);
        if (!ended) {
            program.kill();
            program.waitForFinished();
        }
        QVERIFY2(ended, "the program went on without its window");
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), exitCode);
        std::unique_ptr<AppRoot> root = makeRoot(folder.path(), _server->address());
        QCOMPARE(root->preferences().getString(QStringLiteral("display_name")), std::optional<QString>(QStringLiteral("Новое имя")));
        closeRoot(root);
    }
};

int main(int argc, char** argv)
{
    PrivateDisplay display;
    if (display.start(true)) {
        g_display = &display;
    } else {
        qWarning("%s", qPrintable(display.why()));
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    int code = 0;
    {
        QApplication app(argc, argv);
        TestWindowManager test;
        code = QTest::qExec(&test, argc, argv);
    }
    return code;
}

#include "test_window_manager.moc"
