// The floating island while the application runs inside the host: every step of the window
// (into the island and out, always on top on and off, minimised and back) reaches the host as
// channel calls, the host's window takes the island's place and shape, and the view the host
// embedded stays the same native window, at the size only the host gives it.

#include "host_loop.h"
#include "test_host.h"

#include "await_task.h"
#include "engine_root.h"

#include "core/app_root.h"
#include "core/session.h"
#include "media/audio_player_service.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

using namespace qel;
using namespace qel::test;

namespace {

QWidget* viewWidget()
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->inherits("qel::MainWindow"))
            return w;
    return nullptr;
}

QString clientArea(const host::WindowFrame& f)
{
    return QStringLiteral("%1,%2 %3x%4")
        .arg(f.clientOnScreen.left)
        .arg(f.clientOnScreen.top)
        .arg(f.clientOnScreen.width())
        .arg(f.clientOnScreen.height());
}

const QStringList kEnter{"getWindowState",
                         "getWindowState",
                         "getWindowState",
                         "setSkipTaskbar true",
                         "setAlwaysOnTop true",
                         "setMinimumSize width=360,height=52",
                         "setResizable false",
                         "getWindowState",
                         "setWindowBounds x=679,y=0,width=560,height=56",
                         "setFloatingIslandMode true"};
const QStringList kLeave{"setSkipTaskbar false",
                         "showFromTray",
                         "setFloatingIslandMode false",
                         "setAlwaysOnTop false",
                         "setResizable true",
                         "setMinimumSize width=960,height=600",
                         "setWindowBounds x=18,y=41,width=1264,height=681",
                         "setSkipTaskbar false",
                         "showFromTray"};

}  // namespace

class TestHostedIsland : public QObject {
    Q_OBJECT
    QTemporaryDir _dir;
    TestHost _host;
    std::shared_ptr<Session> _session;
    std::uintptr_t _view = 0;
    QSize _viewSize;

    // The view the host embedded, unchanged: the same native window at the size the host gave it.
    void checkView()
    {
        QCOMPARE(qel_engine_view_window(_host.engine()), _view);
        QWidget* view = viewWidget();
        QVERIFY(view);
        QCOMPARE(std::uintptr_t(view->winId()), _view);
        QCOMPARE(view->size(), _viewSize);
        QVERIFY(view->mask().isEmpty());  // the host's region shapes the island
    }

    // The host's window as the application left it after a step.
    void checkWindow(const QString& client, bool topmost)
    {
        QCOMPARE(clientArea(_host.frame), client);
        QCOMPARE(_host.topmost, topmost);
    }

    // The calls of one step, once the last of them has come (or the wait gave up).
    QStringList callsUntil(const QString& last, int count = 1)
    {
        pumpUntil([&] { return _host.calls().count(last) >= count; });
        pumpUntil([] { return false; }, 100);  // nothing comes after it
        const QStringList calls = _host.calls();
        _host.take();
        return calls;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        // No server: nothing judges the session's made-up token and signs it out mid-test.
        qputenv("QEL_SERVER_ADDRESS", "127.0.0.1:1");
        const QByteArray data = _dir.path().toUtf8();
        const QelProject project{nullptr, data.constData(), nullptr, 0, nullptr};
        QVERIFY(_host.createEngine(project, 1264, 681));
        _host.embedView();
        QVERIFY(pumpUntil([this] { return _host.frames > 0 && _host.calls().contains(QStringLiteral("initTray")); }));
        _view = _host.view();
        QVERIFY(viewWidget());
        _viewSize = viewWidget()->size();
        AppRoot* root = engineRoot(_host.engine());
        QVERIFY(root);
        AppUser user;
        user.id = QStringLiteral("u1");
        user.displayName = QStringLiteral("Анна");
        _session = await(root->openSession(QStringLiteral("token"), user, false));
        QVERIFY(_session);
        AudioTrack song;
        song.id = QStringLiteral("m");
        song.title = QStringLiteral("Song");
        _session->player().playTrack(song);
        pumpUntil([] { return false; }, 200);
        _host.take();
    }

    void closeWhileMusicPlaysTurnsTheHostsWindowIntoTheIsland()
    {
        QVERIFY(_host.windowMessage(message::close));
        const QStringList calls = callsUntil(QStringLiteral("setFloatingIslandMode true"));
        checkView();
        QCOMPARE(calls, QStringList{"showFromTray"} + kEnter);
        QVERIFY(_session->player().isFloatingDesktopMode());
        checkWindow(QStringLiteral("679,0 560x56"), true);
        QVERIFY(!_host.resizable && !_host.facts.taskbarButton);
    }

    void openFromTheTrayLeavesIt()
    {
        QVERIFY(_host.windowMessage(message::trayCallback, 1001, message::leftButtonUp));
        const QStringList calls = callsUntil(QStringLiteral("showFromTray"), 2);
        checkView();
        QCOMPARE(calls, kLeave);
        QVERIFY(!_session->player().isFloatingDesktopMode());
        checkWindow(QStringLiteral("18,41 1264x681"), false);
        QVERIFY(_host.resizable && _host.facts.taskbarButton);
    }

    void minimiseWhileMusicPlaysFloatsAndComesBack()
    {
        QVERIFY(_host.windowMessage(message::sysCommand, message::minimizeCommand));
        const QStringList enter = callsUntil(QStringLiteral("setFloatingIslandMode true"));
        checkView();
        QCOMPARE(enter, QStringList{"showFromTray"} + kEnter);
        QVERIFY(!_host.facts.minimized);
        checkWindow(QStringLiteral("679,0 560x56"), true);
        QVERIFY(_host.windowMessage(message::trayCallback, 1001, message::leftButtonUp));
        const QStringList leave = callsUntil(QStringLiteral("showFromTray"), 2);
        checkView();
        QCOMPARE(leave, kLeave);
        checkWindow(QStringLiteral("18,41 1264x681"), false);
    }

    void minimiseWithoutMusicAndBack()
    {
        _session->player().close();
        pumpUntil([] { return false; }, 100);
        _host.take();
        QVERIFY(_host.windowMessage(message::sysCommand, message::minimizeCommand));
        QCOMPARE(callsUntil(QStringLiteral("performMinimize")), QStringList{"performMinimize"});
        QVERIFY(_host.facts.minimized);
        QVERIFY(_host.windowMessage(message::trayCallback, 1001, message::leftButtonUp));
        QCOMPARE(callsUntil(QStringLiteral("showFromTray"), 2),
                 (QStringList{"setSkipTaskbar false", "showFromTray", "showFromTray"}));
        QVERIFY(!_host.facts.minimized && _host.facts.visible);
        checkView();
        checkWindow(QStringLiteral("18,41 1264x681"), false);
    }

    void cleanupTestCase()
    {
        if (_session)
            _session->player().close();
        _session.reset();
        _host.destroy();
    }
};

QTEST_APPLESS_MAIN(TestHostedIsland)
#include "test_hosted_island.moc"
