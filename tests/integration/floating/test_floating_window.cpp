// The main window becoming the floating music island and back, on a real X display: frameless,
// on top, the island's size and rounded shape, only the island view shown; back to the bounds
// it had, with the messenger's pages.

#include "app_fixture.h"
#include "await_task.h"

#include "base/spawn.h"

#include "core/app_root.h"
#include "core/session.h"
#include "desktop/desktop_window_service.h"
#include "islands/floating_island_view.h"
#include "media/audio_player_service.h"
#include "screens/register_screens.h"
#include "screens/screen_context.h"
#include "shell/main_window.h"
#include "shell/qt_window_control.h"
#include "shell/messenger_app.h"
#include "shell/navigation.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QTest>

using namespace qel;
using namespace qel::test;

// Both tests share one root and one session, while each builds its own window and app. The desktop
// service lives in the root and so outlasts each window: whatever a test hands it must be taken
// back before that test returns.
class TestFloatingWindow : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    std::unique_ptr<AppRoot> _root;
    std::shared_ptr<Session> _session;

private Q_SLOTS:
    void initTestCase()
    {
        // With no display, main() has chosen the offscreen platform, so the name is not "xcb"
        // here. A skip in initTestCase skips the test functions as well, but cleanupTestCase still
        // runs.
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs an X display");
        _root = makeRoot(_dir.filePath(QStringLiteral("app")));
        AppUser user;
        user.id = QStringLiteral("u1");
        user.displayName = QStringLiteral("Анна");
        _session = await(_root->openSession(QStringLiteral("token"), user, false));
    }
    void cleanupTestCase()
    {
        // Both pointers are null when initTestCase skipped, hence the checks. The player is closed
        // while the session still exists, and the session is released before the root that opened
        // it.
        if (_session)
            _session->player().close();
        _session.reset();
        if (_root)
            closeRoot(_root);
    }

    void windowBecomesTheIslandAndBack()
    {
        MainWindow window;
        window.applyStartGeometry();
        DesktopWindowService& desktop = _root->desktop();
        desktop.setWindowControl(window.windowControl());
        AppRoot& root = *_root;
        auto* app = new MessengerApp(root, [&root](Navigator& nav) { registerScreens(ScreenContext{root, nav}); });
        window.mount(app);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Kept for the way back, where the window must have this size again.
        const QRect before = window.geometry();
        QCOMPARE(before.size(), QSize(1280, 750));

        AudioPlayerService& player = _session->player();
        player.playTrack(AudioTrack{.id = QStringLiteral("m"), .title = QStringLiteral("Song"), .author = QStringLiteral("Band")});
        await(player.enterFloatingDesktopMode());
        QVERIFY(player.isFloatingDesktopMode());
        QVERIFY(window.windowFlags().testFlag(Qt::FramelessWindowHint));
        QVERIFY(window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        // Qt hides a window when its flags change, and the X server applies the new size later, so
        // visibility and size are polled instead of read once.
        QTRY_VERIFY(window.isVisible());
        QTRY_COMPARE(window.size(), QSize(560, 56));
        QVERIFY(!window.mask().isEmpty());
        QVERIFY(!window.mask().contains(QPoint(0, 0)));  // the corner is cut off
        // (280, 28) is the middle of the 560 by 56 window: the shape cuts the corners and keeps
        // the body.
        QVERIFY(window.mask().contains(QPoint(280, 28)));
        QVERIFY(app->shell()->showsFloatingIsland());
        auto* view = window.findChild<DesktopFloatingIslandView*>();
        QVERIFY(view && view->isVisible());
        QVERIFY(view->hasTrack());
        QVERIFY(!app->pages()->isVisible());

        // The view's own button leads back.
        QTest::mouseClick(view, Qt::LeftButton, {}, view->controlRect(DesktopFloatingIslandView::Control::restore).center().toPoint());
        QTRY_VERIFY(!player.isFloatingDesktopMode());
        QTRY_VERIFY(!window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QTRY_COMPARE(window.geometry().size(), before.size());
        QVERIFY(window.mask().isEmpty());
        QVERIFY(!app->shell()->showsFloatingIsland());
        QVERIFY(app->pages()->isVisible());
        // The window is a local and dies at the end of this function, while the service lives on
        // with its control, so the control is taken out first.
        desktop.setWindowControl(nullptr);
    }

    // The window manager's close (Alt+F4) is the title bar's: while music plays the window turns
    // into the island and stays on screen; without it, and without a tray, the program ends.
    void windowManagersCloseFollowsTheTitleBarsRule()
    {
        MainWindow window;
        window.applyStartGeometry();
        DesktopWindowService& desktop = _root->desktop();
        // The last part expects a close without music to end the program, which holds only when
        // there is no tray.
        QVERIFY(!desktop.hasTray());
        desktop.setWindowControl(window.windowControl());
        int quits = 0;
        // The handler only counts, so a quit asked for by the service does not end the test
        // process.
        desktop.setQuitHandler([&quits] { ++quits; });
        // The close event cannot wait for a task, so the request is spawned. close() therefore
        // returns before the island is up, and the checks after it poll.
        window.setCloseRequestHandler([&desktop] { spawn(desktop.handleCloseRequest(), QStringLiteral("close")); });
        AppRoot& root = *_root;
        auto* app = new MessengerApp(root, [&root](Navigator& nav) { registerScreens(ScreenContext{root, nav}); });
        window.mount(app);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        AudioPlayerService& player = _session->player();
        AudioTrack song;
        song.id = QStringLiteral("m");
        song.title = QStringLiteral("Song");
        player.playTrack(song);
        // False means the close event was refused: the window stays and the handler decides what
        // becomes of it.
        QVERIFY(window.close() == false);
        QTRY_VERIFY(player.isFloatingDesktopMode());
        QTRY_COMPARE(window.size(), QSize(560, 56));
        QVERIFY(window.isVisible());
        QVERIFY(window.windowFlags().testFlag(Qt::Tool));  // no taskbar button: the island leads back
        await(desktop.restoreWindow());
        QTRY_VERIFY(!player.isFloatingDesktopMode());
        QVERIFY(!window.windowFlags().testFlag(Qt::Tool));
        QCOMPARE(quits, 0);

        // Without a playing track the same close takes the other branch: one quit, and a hidden
        // window.
        player.close();
        window.close();
        QTRY_COMPARE(quits, 1);
        QVERIFY(!window.isVisible());
        desktop.setWindowControl(nullptr);
        // The handler holds a reference to the local `quits`, so it must not stay in the service
        // after this function.
        desktop.setQuitHandler({});
    }
};

int main(int argc, char** argv)
{
    // Without a display the test reports a skip instead of failing to start.
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication picks its platform plugin while it is constructed, so QT_QPA_PLATFORM has to be
    // set before this line.
    QApplication app(argc, argv);
    TestFloatingWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_floating_window.moc"
