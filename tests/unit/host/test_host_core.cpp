// The host's rules, run against a system that records what the bridge does to it. The same
// rules run against real windows in the Wine tests of the host.

#include "bridge_core.h"
#include "geometry.h"
#include "project_paths.h"
#include "toast_layout.h"

#include <QStringList>
#include <QTest>

using namespace qel::host;
using qel::channel::Answer;
using qel::channel::MethodCall;
using qel::channel::Value;

Q_DECLARE_METATYPE(qel::channel::Value)
Q_DECLARE_METATYPE(qel::channel::Answer)
Q_DECLARE_METATYPE(qel::host::Rect)

namespace {

QString describe(const Value& v)
{
    if (const auto b = v.asBool())
        return *b ? QStringLiteral("true") : QStringLiteral("false");
    if (const auto s = v.asString())
        return QStringLiteral("\"%1\"").arg(QString::fromStdString(*s));
    return QStringLiteral("null");
}

QString describe(const Rect& r)
{
    return QStringLiteral("%1,%2,%3,%4").arg(r.left).arg(r.top).arg(r.right).arg(r.bottom);
}

// Records every effect in order; answers the reads from its public fields.
class RecordingSystem : public BridgeSystem {
public:
    QStringList log;
    WindowFacts facts{true, true, false, true, true};
    bool trayAccepts = true;
    int menuPick = 0;
    bool toastWindowAvailable = true;
    WindowFrame frame{Rect{100, 100, 900, 700}, Rect{108, 131, 892, 692}, 96};
    ToastSpot spot{Rect{0, 0, 1920, 1040}, 96};
    std::function<void()> onMinimize;  // runs inside the minimise, as the system's messages would

    WindowFacts mainWindow() override { return facts; }
    bool addTrayIcon() override
    {
        log << QStringLiteral("tray add");
        return trayAccepts;
    }
    bool modifyTrayIcon() override
    {
        log << QStringLiteral("tray modify");
        return trayAccepts;
    }
    void deleteTrayIcon() override { log << QStringLiteral("tray delete"); }
    int trackTrayMenu() override
    {
        log << QStringLiteral("menu");
        return menuPick;
    }
    void setTaskbarButton(bool shown) override { log << (shown ? QStringLiteral("style app") : QStringLiteral("style tool")); }
    void showWindow(Show how) override
    {
        static const char* names[] = {"hide",     "show",     "restore", "show no-activate", "show minimised no-activate",
                                      "minimise", "maximise"};
        log << QString::fromLatin1(names[int(how)]);
        if (how == Show::minimize && onMinimize)
            onMinimize();
    }
    void bringToFront() override { log << QStringLiteral("front"); }
    void setIslandFrame(bool on) override { log << (on ? QStringLiteral("island frame") : QStringLiteral("normal frame")); }
    std::optional<WindowFrame> windowFrame() override { return frame; }
    void setWindowRegion(const RoundRegion& r) override
    {
        log << QStringLiteral("region %1 d%2").arg(describe(r.box)).arg(r.ellipse);
    }
    void placeWindow(Rect outer) override { log << QStringLiteral("place %1").arg(describe(outer)); }
    void setTopmost(bool on) override { log << (on ? QStringLiteral("topmost") : QStringLiteral("not topmost")); }
    void setResizableFrame(bool on) override
    {
        log << (on ? QStringLiteral("resizable frame") : QStringLiteral("fixed frame"));
    }
    void postClose() override { log << QStringLiteral("post close"); }
    void postQuit() override { log << QStringLiteral("post quit"); }
    void sendEvent(const qel::channel::Bytes& bytes) override
    {
        const auto call = qel::channel::decodeMethodCall(bytes);
        QVERIFY(call.ok());
        QString line = QStringLiteral("event ") + QString::fromStdString(call.value->method);
        if (!call.value->argument.isNull())
            line += QLatin1Char(' ') + describe(call.value->argument);
        log << line;
    }
    ToastSpot toastSpot() override { return spot; }
    bool presentToast(Rect frame, const ToastLayout&) override
    {
        log << QStringLiteral("toast at %1").arg(describe(frame));
        return toastWindowAvailable;
    }
    void hideToast() override { log << QStringLiteral("toast hide"); }
    void trackToastLeave() override { log << QStringLiteral("track leave"); }
    void invalidateToast(Rect area) override { log << QStringLiteral("invalidate %1").arg(describe(area)); }

    QStringList take()
    {
        QStringList out = log;
        log.clear();
        return out;
    }
};

Answer call(BridgeCore& core, const std::string& method, Value argument = {})
{
    const auto bytes = qel::channel::encodeMethodCall(MethodCall{method, std::move(argument)});
    const auto answer = qel::channel::decodeAnswer(core.handleCall(bytes.data(), bytes.size()));
    return answer.ok() ? *answer.value : Answer::failure("test", "answer does not decode");
}

WindowEvent windowEvent(WindowEvent::Kind kind)
{
    WindowEvent e;
    e.kind = kind;
    return e;
}

WindowEvent trayEvent(TrayMouse mouse)
{
    WindowEvent e = windowEvent(WindowEvent::Kind::tray);
    e.mouse = mouse;
    return e;
}

Value map(std::initializer_list<std::pair<const char*, Value>> entries)
{
    Value::Map m;
    for (const auto& [k, v] : entries)
        m.emplace_back(k, v);
    return Value(std::move(m));
}

// A bridge that has started (tray icon added) with an empty log.
struct Started {
    RecordingSystem system;
    BridgeCore core{system, true};
    Started()
    {
        core.start();
        system.take();
    }
};

}  // namespace

class TestHostCore : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void methodsDoTheirWorkAndAnswer_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<Value>("argument");
        QTest::addColumn<Answer>("answer");
        QTest::addColumn<QStringList>("effects");
        const Answer none = Answer::success();
        QTest::newRow("initTray modifies the icon it has") << "initTray" << Value() << Answer::success(Value(true))
                                                          << QStringList{"tray modify"};
        QTest::newRow("hideToTray") << "hideToTray" << Value() << none << QStringList{"style tool", "hide"};
        QTest::newRow("showFromTray on a visible window") << "showFromTray" << Value() << none
                                                          << QStringList{"style app", "show", "front"};
        QTest::newRow("performMinimize") << "performMinimize" << Value() << none << QStringList{"minimise"};
        QTest::newRow("setSkipTaskbar true") << "setSkipTaskbar" << Value(true) << none
                                             << QStringList{"hide", "style tool", "show no-activate"};
        QTest::newRow("setSkipTaskbar false keeps the button") << "setSkipTaskbar" << Value(false) << none
                                                               << QStringList{"style app"};
        QTest::newRow("setSkipTaskbar text counts as false") << "setSkipTaskbar" << Value("true") << none
                                                             << QStringList{"style app"};
        QTest::newRow("island on") << "setFloatingIslandMode" << Value(true) << none
                                   << QStringList{"island frame", "region 8,31,793,593 d36"};
        QTest::newRow("island with a number counts as off") << "setFloatingIslandMode" << Value(1) << none
                                                            << QStringList{"normal frame"};
        QTest::newRow("isForeground") << "isForeground" << Value() << Answer::success(Value(true)) << QStringList{};
        QTest::newRow("toast") << "showNotification"
                               << map({{"title", "Анна"}, {"body", "Привет"}, {"peerId", "u-7"}}) << none
                               << QStringList{"toast at 1550,930,1902,1022"};
        QTest::newRow("quitApp posts the close") << "quitApp" << Value() << none
                                                 << QStringList{"toast hide", "tray delete", "post close"};
        QTest::newRow("setWindowBounds places the client area, the frame around it")
            << "setWindowBounds" << map({{"x", 500}, {"y", 0}, {"width", 560}, {"height", 56}}) << none
            << QStringList{"place 492,-31,1068,64"};
        QTest::newRow("setWindowBounds without a size is refused")
            << "setWindowBounds" << map({{"x", 1}, {"y", 2}})
            << Answer::failure("argument", "setWindowBounds takes x, y, width and height, the size positive") << QStringList{};
        QTest::newRow("setMinimumSize is kept") << "setMinimumSize" << map({{"width", 960}, {"height", 600}}) << none
                                                << QStringList{};
        QTest::newRow("setAlwaysOnTop true") << "setAlwaysOnTop" << Value(true) << none << QStringList{"topmost"};
        QTest::newRow("setAlwaysOnTop false") << "setAlwaysOnTop" << Value(false) << none << QStringList{"not topmost"};
        QTest::newRow("setResizable false") << "setResizable" << Value(false) << none << QStringList{"fixed frame"};
        QTest::newRow("restoreWindow of a window that is not minimised") << "restoreWindow" << Value() << none
                                                                         << QStringList{};
        QTest::newRow("unmaximizeWindow of a window that is not maximised") << "unmaximizeWindow" << Value() << none
                                                                            << QStringList{};
        QTest::newRow("maximizeWindow") << "maximizeWindow" << Value() << none << QStringList{"maximise"};
        QTest::newRow("focusWindow") << "focusWindow" << Value() << none << QStringList{"front"};
        QTest::newRow("getWindowState in logical pixels")
            << "getWindowState" << Value()
            << Answer::success(map({{"visible", true},
                                    {"minimized", false},
                                    {"maximized", false},
                                    {"bounds", map({{"x", 108}, {"y", 131}, {"width", 784}, {"height", 561}})},
                                    {"workArea", map({{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1040}})}}))
            << QStringList{};
        QTest::newRow("unknown method") << "openChat" << Value() << Answer::notImplemented() << QStringList{};
        QTest::newRow("method names are exact") << "InitTray" << Value() << Answer::notImplemented() << QStringList{};
    }
    void methodsDoTheirWorkAndAnswer()
    {
        QFETCH(QString, method);
        QFETCH(Value, argument);
        QFETCH(Answer, answer);
        QFETCH(QStringList, effects);
        Started s;
        QCOMPARE(call(s.core, method.toStdString(), argument), answer);
        QCOMPARE(s.system.take(), effects);
    }

    // The application's logical pixels on a 150 % monitor; the frame keeps its physical size.
    void windowControlAtAScale()
    {
        Started s;
        s.system.frame = WindowFrame{Rect{0, 0, 1300, 800}, Rect{12, 45, 1288, 788}, 144};
        s.system.spot = ToastSpot{Rect{0, 0, 2880, 1680}, 144};
        const Answer state = call(s.core, "getWindowState");
        QVERIFY(state.isSuccess());
        QCOMPARE(*state.value.find("bounds"), map({{"x", 8}, {"y", 30}, {"width", 851}, {"height", 495}}));
        QCOMPARE(*state.value.find("workArea"), map({{"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1120}}));
        QCOMPARE(call(s.core, "setWindowBounds", map({{"x", 680}, {"y", 0}, {"width", 560}, {"height", 56}})),
                 Answer::success());
        QCOMPARE(s.system.take(), QStringList{"place 1008,-45,1872,96"});
        QVERIFY(!s.core.minimumTrackSize());
        QCOMPARE(call(s.core, "setMinimumSize", map({{"width", 360}, {"height", 52}})), Answer::success());
        QCOMPARE(s.core.minimumTrackSize(), std::optional<Size>(Size{540 + 24, 78 + 57}));
    }

    void restoreAndUnmaximizeOnlyWhenThereIsSomethingToUndo()
    {
        Started s;
        s.system.facts.minimized = true;
        QCOMPARE(call(s.core, "restoreWindow"), Answer::success());
        QCOMPARE(call(s.core, "unmaximizeWindow"), Answer::success());
        s.system.facts = WindowFacts{true, true, false, true, true, true};
        QCOMPARE(call(s.core, "restoreWindow"), Answer::success());
        QCOMPARE(call(s.core, "unmaximizeWindow"), Answer::success());
        QCOMPARE(s.system.take(), (QStringList{"restore", "restore"}));
        s.system.facts.exists = false;
        for (const char* m : {"setAlwaysOnTop", "setResizable", "maximizeWindow", "focusWindow", "unmaximizeWindow"})
            QCOMPARE(call(s.core, m, Value(true)), Answer::success());
        QCOMPARE(call(s.core, "setWindowBounds", map({{"x", 0}, {"y", 0}, {"width", 10}, {"height", 10}})),
                 Answer::success());
        QCOMPARE(s.system.take(), QStringList{});
    }

    void notificationArgumentsFallBackToDefaults_data()
    {
        QTest::addColumn<Value>("argument");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("peer");
        QTest::newRow("no title") << map({{"body", "b"}, {"peerId", "p"}}) << "QEL" << "b" << "p";
        QTest::newRow("empty title") << map({{"title", ""}, {"body", "b"}}) << "QEL" << "b" << "";
        QTest::newRow("values of another kind") << map({{"title", 5}, {"body", true}, {"peerId", Value()}}) << "QEL"
                                                << "" << "";
        QTest::newRow("not a map") << Value("Анна") << "QEL" << "" << "";
        QTest::newRow("nothing") << Value() << "QEL" << "" << "";
    }
    void notificationArgumentsFallBackToDefaults()
    {
        QFETCH(Value, argument);
        Started s;
        QVERIFY(call(s.core, "showNotification", argument).isSuccess());
        QTEST(QString::fromStdString(s.core.toast().title), "title");
        QTEST(QString::fromStdString(s.core.toast().body), "body");
        QTEST(QString::fromStdString(s.core.toast().peerId), "peer");
    }

    void toastWithoutWindowIsStillAnswered()
    {
        Started s;
        s.system.toastWindowAvailable = false;
        QCOMPARE(call(s.core, "showNotification", map({{"title", "t"}})), Answer::success());
    }

    void malformedCallsAreAnsweredWithAnError_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("name longer than the input") << QByteArray("\x09initTray", 9);
        QTest::newRow("no argument") << QByteArray("\x08initTray", 9);
        QTest::newRow("unknown value tag") << QByteArray("\x08initTray\x63", 10);
        QTest::newRow("trailing bytes") << QByteArray("\x08initTray\x00\x00", 11);
        QTest::newRow("name not UTF-8") << QByteArray("\x02\xC3\x28\x00", 4);
        QTest::newRow("empty name") << QByteArray("\x00\x00", 2);
    }
    void malformedCallsAreAnsweredWithAnError()
    {
        QFETCH(QByteArray, input);
        Started s;
        const auto answer =
            qel::channel::decodeAnswer(s.core.handleCall(reinterpret_cast<const std::uint8_t*>(input.constData()),
                                                         std::size_t(input.size())));
        QVERIFY(answer.ok());
        QCOMPARE(answer.value->kind, Answer::Kind::error);
        QVERIFY(!answer.value->message.empty());
        QCOMPARE(s.system.take(), QStringList{});
    }

    void foregroundNeedsAVisibleRestoredFrontWindow_data()
    {
        QTest::addColumn<bool>("exists");
        QTest::addColumn<bool>("visible");
        QTest::addColumn<bool>("minimized");
        QTest::addColumn<bool>("foreground");
        QTest::addColumn<bool>("answer");
        QTest::newRow("in front") << true << true << false << true << true;
        QTest::newRow("hidden") << true << false << false << true << false;
        QTest::newRow("minimised") << true << true << true << true << false;
        QTest::newRow("behind another program") << true << true << false << false << false;
        QTest::newRow("no window") << false << true << false << true << false;
    }
    void foregroundNeedsAVisibleRestoredFrontWindow()
    {
        QFETCH(bool, exists);
        QFETCH(bool, visible);
        QFETCH(bool, minimized);
        QFETCH(bool, foreground);
        QFETCH(bool, answer);
        Started s;
        s.system.facts = WindowFacts{exists, visible, minimized, foreground, true};
        QCOMPARE(call(s.core, "isForeground"), Answer::success(Value(answer)));
    }

    void trayIcon()
    {
        RecordingSystem system;
        system.trayAccepts = false;
        BridgeCore core(system, true);
        core.start();
        QVERIFY(!core.trayIconAdded());
        // The shell refused: "initTray" tries again and says that there is no icon.
        QCOMPARE(call(core, "initTray"), Answer::success(Value(false)));
        QCOMPARE(system.take(), (QStringList{"tray add", "tray add"}));
        system.trayAccepts = true;
        QCOMPARE(call(core, "initTray"), Answer::success(Value(true)));
        QVERIFY(core.trayIconAdded());
        // A restarted shell forgets the icon: it is added anew, not modified.
        QCOMPARE(core.handleWindowEvent(windowEvent(WindowEvent::Kind::taskbarCreated)), Disposition::passOn);
        QCOMPARE(system.take(), (QStringList{"tray add", "tray add"}));
        core.stop();
        core.stop();
        QCOMPARE(system.take(), QStringList{"tray delete"});
    }

    void closePolicy_data()
    {
        QTest::addColumn<bool>("trayAccepts");
        QTest::addColumn<bool>("hasChannel");
        QTest::addColumn<bool>("quitFirst");
        QTest::addColumn<int>("disposition");
        QTest::addColumn<QStringList>("effects");
        const int answered = int(Disposition::answered);
        const int passOn = int(Disposition::passOn);
        QTest::newRow("tray icon: ask the application") << true << true << false << answered
                                                        << QStringList{"event windowCloseRequested"};
        QTest::newRow("no tray icon: close") << false << true << false << passOn << QStringList{"toast hide"};
        QTest::newRow("quitting: close") << true << true << true << passOn << QStringList{"toast hide"};
        QTest::newRow("no channel: hide to the tray") << true << false << false << answered
                                                      << QStringList{"style tool", "hide"};
    }
    void closePolicy()
    {
        QFETCH(bool, trayAccepts);
        QFETCH(bool, hasChannel);
        QFETCH(bool, quitFirst);
        RecordingSystem system;
        system.trayAccepts = trayAccepts;
        BridgeCore core(system, hasChannel);
        core.start();
        if (quitFirst)
            call(core, "quitApp");
        system.take();
        QTEST(int(core.handleWindowEvent(windowEvent(WindowEvent::Kind::close))), "disposition");
        QTEST(system.take(), "effects");
    }

    void quitWithoutWindowPostsQuit()
    {
        Started s;
        s.system.facts.exists = false;
        call(s.core, "quitApp");
        QCOMPARE(s.system.take(), (QStringList{"toast hide", "post quit"}));
    }

    void endOfSession()
    {
        Started s;
        QCOMPARE(s.core.handleWindowEvent(windowEvent(WindowEvent::Kind::queryEndSession)), Disposition::passOn);
        QCOMPARE(s.system.take(), (QStringList{"tray delete", "toast hide"}));
        QVERIFY(s.core.quitting());

        // Cancelled: the icon comes back and a close asks the application again.
        WindowEvent cancelled = windowEvent(WindowEvent::Kind::endSession);
        cancelled.sessionEnds = false;
        QCOMPARE(s.core.handleWindowEvent(cancelled), Disposition::passOn);
        QVERIFY(!s.core.quitting());
        QCOMPARE(s.system.take(), QStringList{"tray add"});
        QCOMPARE(s.core.handleWindowEvent(windowEvent(WindowEvent::Kind::close)), Disposition::answered);
        s.system.take();

        // Ended: nothing is sent, and the next close ends the program.
        s.core.handleWindowEvent(windowEvent(WindowEvent::Kind::queryEndSession));
        s.core.handleWindowEvent(windowEvent(WindowEvent::Kind::endSession));
        s.system.take();
        QCOMPARE(s.core.handleWindowEvent(windowEvent(WindowEvent::Kind::close)), Disposition::passOn);
        QCOMPARE(s.system.take(), QStringList{"toast hide"});
    }

    void cancelledEndOfSessionKeepsAnEarlierQuit()
    {
        Started s;
        call(s.core, "quitApp");
        s.core.handleWindowEvent(windowEvent(WindowEvent::Kind::queryEndSession));
        WindowEvent cancelled = windowEvent(WindowEvent::Kind::endSession);
        cancelled.sessionEnds = false;
        s.core.handleWindowEvent(cancelled);
        QVERIFY(s.core.quitting());
        QVERIFY(!s.core.trayIconAdded());
        // A restarted shell does not bring the icon of a quitting program back either.
        s.system.take();
        s.core.handleWindowEvent(windowEvent(WindowEvent::Kind::taskbarCreated));
        QCOMPARE(s.system.take(), QStringList{});
    }

    void minimise()
    {
        Started s;
        WindowEvent command = windowEvent(WindowEvent::Kind::systemCommand);
        command.minimizeCommand = true;
        QCOMPARE(s.core.handleWindowEvent(command), Disposition::answered);
        QCOMPARE(s.system.take(), QStringList{"event windowMinimizeRequested"});
        // The system's own minimise command during "performMinimize" is let through unreported.
        Disposition during = Disposition::answered;
        s.system.onMinimize = [&] { during = s.core.handleWindowEvent(command); };
        call(s.core, "performMinimize");
        QCOMPARE(during, Disposition::passOn);
        QCOMPARE(s.system.take(), QStringList{"minimise"});
        // Other commands (move, maximise, ...) are passed on.
        QCOMPARE(s.core.handleWindowEvent(windowEvent(WindowEvent::Kind::systemCommand)), Disposition::passOn);
    }

    void trayClicks_data()
    {
        QTest::addColumn<int>("mouse");
        QTest::addColumn<int>("menuPick");
        QTest::addColumn<QStringList>("effects");
        QTest::newRow("left release") << int(TrayMouse::leftUp) << 0 << QStringList{"event trayActivate"};
        QTest::newRow("left double click") << int(TrayMouse::leftDoubleClick) << 0 << QStringList{"event trayActivate"};
        QTest::newRow("other mouse event") << int(TrayMouse::other) << 0 << QStringList{};
        QTest::newRow("menu dismissed") << int(TrayMouse::rightUp) << 0 << QStringList{"menu"};
        QTest::newRow("menu key, open") << int(TrayMouse::contextMenu) << 3001
                                        << QStringList{"menu", "event trayAction \"open\""};
        QTest::newRow("island") << int(TrayMouse::rightUp) << 3002 << QStringList{"menu", "event trayAction \"island\""};
        QTest::newRow("play or pause") << int(TrayMouse::rightUp) << 3003
                                       << QStringList{"menu", "event trayAction \"playPause\""};
        QTest::newRow("next") << int(TrayMouse::rightUp) << 3004 << QStringList{"menu", "event trayAction \"next\""};
        QTest::newRow("exit") << int(TrayMouse::rightUp) << 3005 << QStringList{"menu", "event trayAction \"exit\""};
    }
    void trayClicks()
    {
        QFETCH(int, mouse);
        QFETCH(int, menuPick);
        Started s;
        s.system.menuPick = menuPick;
        QCOMPARE(s.core.handleWindowEvent(trayEvent(TrayMouse(mouse))), Disposition::answered);
        QTEST(s.system.take(), "effects");
    }

    void withoutChannelTheHostActsItself()
    {
        RecordingSystem system;
        system.facts.visible = false;
        system.facts.taskbarButton = false;
        BridgeCore core(system, false);
        core.start();
        system.take();
        core.handleWindowEvent(trayEvent(TrayMouse::leftUp));
        QCOMPARE(system.take(), (QStringList{"style app", "show", "front"}));
        system.menuPick = 3005;
        core.handleWindowEvent(trayEvent(TrayMouse::rightUp));
        QCOMPARE(system.take(), (QStringList{"menu", "toast hide", "tray delete", "post close"}));
        WindowEvent command = windowEvent(WindowEvent::Kind::systemCommand);
        command.minimizeCommand = true;
        QCOMPARE(core.handleWindowEvent(command), Disposition::passOn);
    }

    void taskbarButtonChanges_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<bool>("visible");
        QTest::addColumn<bool>("minimized");
        QTest::addColumn<bool>("button");
        QTest::addColumn<QStringList>("effects");
        // A visible window is hidden around the change, so that the taskbar sees it.
        QTest::newRow("skip, minimised") << "skip" << true << true << true
                                         << QStringList{"hide", "style tool", "show minimised no-activate"};
        QTest::newRow("skip, hidden") << "skip" << false << false << true << QStringList{"style tool"};
        QTest::newRow("skip, already without") << "skip" << true << false << false << QStringList{"style tool"};
        QTest::newRow("keep, visible without") << "keep" << true << false << false
                                               << QStringList{"hide", "style app", "show no-activate"};
        QTest::newRow("show from tray, visible without") << "show" << true << false << false
                                                         << QStringList{"hide", "style app", "show", "front"};
        QTest::newRow("show from tray, minimised") << "show" << true << true << true
                                                   << QStringList{"style app", "restore", "front"};
        QTest::newRow("show from tray, hidden") << "show" << false << false << false
                                                << QStringList{"style app", "show", "front"};
    }
    void taskbarButtonChanges()
    {
        QFETCH(QString, method);
        QFETCH(bool, visible);
        QFETCH(bool, minimized);
        QFETCH(bool, button);
        Started s;
        s.system.facts = WindowFacts{true, visible, minimized, false, button};
        if (method == QStringLiteral("show"))
            call(s.core, "showFromTray");
        else
            call(s.core, "setSkipTaskbar", Value(method == QStringLiteral("skip")));
        QTEST(s.system.take(), "effects");
    }

    void islandRegionCoversTheClientArea_data()
    {
        QTest::addColumn<Rect>("window");
        QTest::addColumn<Rect>("client");
        QTest::addColumn<int>("dpi");
        QTest::addColumn<QString>("region");
        QTest::newRow("100 %") << Rect{100, 100, 900, 700} << Rect{108, 131, 892, 692} << 96 << "8,31,793,593 d36";
        QTest::newRow("150 %") << Rect{-10, 0, 1200, 800} << Rect{0, 40, 1190, 790} << 144 << "10,40,1201,791 d54";
        QTest::newRow("125 % rounds") << Rect{0, 0, 300, 300} << Rect{0, 0, 300, 300} << 120 << "0,0,301,301 d45";
        QTest::newRow("unknown DPI") << Rect{0, 0, 300, 300} << Rect{0, 0, 300, 300} << 0 << "0,0,301,301 d36";
        QTest::newRow("empty client area") << Rect{0, 0, 300, 300} << Rect{8, 31, 8, 31} << 96 << "";
    }
    void islandRegionCoversTheClientArea()
    {
        QFETCH(Rect, window);
        QFETCH(Rect, client);
        QFETCH(int, dpi);
        const auto r = islandRegion(WindowFrame{window, client, unsigned(dpi)});
        QTEST(r ? QStringLiteral("%1 d%2").arg(describe(r->box)).arg(r->ellipse) : QString(), "region");
    }

    void islandRegionFollowsTheWindow()
    {
        Started s;
        WindowEvent resized = windowEvent(WindowEvent::Kind::size);
        WindowEvent minimised = resized;
        minimised.minimized = true;
        WindowEvent moved = windowEvent(WindowEvent::Kind::positionChanged);
        WindowEvent reframed = moved;
        reframed.sizeOrFrame = true;

        s.core.handleWindowEvent(resized);
        s.core.handleWindowEvent(reframed);
        QCOMPARE(s.system.take(), QStringList{});  // not in island mode

        call(s.core, "setFloatingIslandMode", Value(true));
        QCOMPARE(s.system.take(), (QStringList{"island frame", "region 8,31,793,593 d36"}));
        // Setting the region changes the frame; the same region is not set again, or the
        // window would ask for it without end.
        s.core.handleWindowEvent(reframed);
        QCOMPARE(s.system.take(), QStringList{});
        s.system.frame.clientOnScreen.right += 100;
        for (const auto& e : {resized, minimised, moved})
            QCOMPARE(s.core.handleWindowEvent(e), Disposition::passOn);
        s.system.frame.clientOnScreen.bottom += 50;
        s.core.handleWindowEvent(reframed);
        QCOMPARE(s.system.take(), (QStringList{"region 8,31,893,593 d36", "region 8,31,893,643 d36"}));
        s.system.facts.minimized = true;
        s.system.frame.clientOnScreen.bottom += 50;
        s.core.handleWindowEvent(reframed);
        QCOMPARE(s.system.take(), QStringList{});
        s.system.facts.minimized = false;

        call(s.core, "setFloatingIslandMode", Value(false));
        QCOMPARE(s.system.take(), QStringList{"normal frame"});
        s.core.handleWindowEvent(resized);
        QCOMPARE(s.system.take(), QStringList{});
        // Back in island mode the region is set again, though it did not change.
        call(s.core, "setFloatingIslandMode", Value(true));
        QCOMPARE(s.system.take(), (QStringList{"island frame", "region 8,31,893,693 d36"}));
    }

    void islandModeIsKeptWithoutWindow()
    {
        Started s;
        s.system.facts.exists = false;
        call(s.core, "setFloatingIslandMode", Value(true));
        QVERIFY(s.core.islandMode());
        QCOMPARE(s.system.take(), QStringList{});
    }

    void toastPlacement_data()
    {
        QTest::addColumn<Rect>("workArea");
        QTest::addColumn<int>("dpi");
        QTest::addColumn<Rect>("toast");
        QTest::newRow("100 %") << Rect{0, 0, 1920, 1040} << 96 << Rect{1550, 930, 1902, 1022};
        QTest::newRow("150 %: 528 x 138, margin 27") << Rect{0, 0, 1920, 1040} << 144 << Rect{1365, 875, 1893, 1013};
        QTest::newRow("second monitor left of the first") << Rect{-1280, 0, 0, 984} << 96 << Rect{-370, 874, -18, 966};
        QTest::newRow("unreadable DPI") << Rect{0, 0, 1280, 800} << 0 << Rect{910, 690, 1262, 782};
    }
    void toastPlacement()
    {
        QFETCH(Rect, workArea);
        QFETCH(int, dpi);
        QFETCH(Rect, toast);
        QCOMPARE(qel::host::toastPlacement(workArea, scaleForDpi(unsigned(dpi))), toast);
    }

    void toastLayoutScales()
    {
        const ToastLayout one = toastLayout(352, 92, 1.0);
        QCOMPARE(one.closeBox, (Rect{320, 10, 342, 32}));
        QCOMPARE(one.region.box, (Rect{0, 0, 353, 93}));
        QCOMPARE(one.accentBar.box, (Rect{14, 16, 18, 76}));
        QCOMPARE(one.body, (Rect{28, 50, 336, 82}));
        const ToastLayout big = toastLayout(528, 138, 1.5);
        QCOMPARE(big.closeBox, (Rect{480, 15, 513, 48}));
        QCOMPARE(big.title, (Rect{42, 42, 474, 75}));
        QCOMPARE(big.penWidth, 2);
        QCOMPARE((QList<int>{big.headerFont, big.titleFont, big.bodyFont}), (QList<int>{15, 21, 18}));
    }

    void toastPointer()
    {
        Started s;
        call(s.core, "showNotification", map({{"title", "t"}, {"peerId", "peer-1"}}));
        s.system.take();
        s.core.toastPointerMoved(10, 10);
        s.core.toastPointerMoved(330, 20);  // onto the close box
        s.core.toastPointerMoved(331, 21);
        s.core.toastPointerMoved(342, 20);  // its right edge is outside
        QCOMPARE(s.system.take(),
                 (QStringList{"track leave", "invalidate 320,10,342,32", "invalidate 320,10,342,32"}));
        s.core.toastPointerMoved(330, 20);
        s.core.toastPointerLeft();
        s.core.toastPointerLeft();
        QCOMPARE(s.system.take(), (QStringList{"invalidate 320,10,342,32", "invalidate 320,10,342,32"}));
        QVERIFY(!s.core.closeBoxHot());
        s.core.toastPointerMoved(10, 10);  // tracking was ended by the leave
        QCOMPARE(s.system.take(), QStringList{"track leave"});
    }

    void toastClicks_data()
    {
        QTest::addColumn<Value>("peer");
        QTest::addColumn<int>("x");
        QTest::addColumn<QStringList>("effects");
        QTest::newRow("close box") << Value("peer-1") << 325 << QStringList{"toast hide"};
        QTest::newRow("body") << Value("peer-1") << 100
                              << QStringList{"toast hide", "style app", "show", "front", "event notificationClicked \"peer-1\""};
        QTest::newRow("no peer") << Value() << 100
                                 << QStringList{"toast hide", "style app", "show", "front", "event notificationClicked \"\""};
    }
    void toastClicks()
    {
        QFETCH(Value, peer);
        QFETCH(int, x);
        Started s;
        call(s.core, "showNotification", map({{"title", "t"}, {"peerId", peer}}));
        s.system.take();
        s.core.toastClicked(x, 20);
        QTEST(s.system.take(), "effects");
    }

    void secondToastReplacesTheFirst()
    {
        Started s;
        call(s.core, "showNotification", map({{"title", "one"}, {"peerId", "a"}}));
        s.core.toastPointerMoved(330, 20);
        QVERIFY(s.core.closeBoxHot());
        s.system.spot = ToastSpot{Rect{0, 0, 2880, 1560}, 144};  // the main window moved to another monitor
        call(s.core, "showNotification", map({{"title", "two"}}));
        QCOMPARE(s.core.toast().title, std::string("two"));
        QCOMPARE(s.core.toast().peerId, std::string());
        QVERIFY(!s.core.closeBoxHot());
        QCOMPARE(s.core.toastScale(), 1.5);
        QCOMPARE(s.system.log.last(), QStringLiteral("toast at 2325,1395,2853,1533"));
    }

    void mainWindowScalesByTruncation_data()
    {
        QTest::addColumn<int>("dpi");
        QTest::addColumn<Rect>("window");
        QTest::newRow("96") << 96 << Rect{10, 10, 1290, 730};
        QTest::newRow("120") << 120 << Rect{12, 12, 1612, 912};
        QTest::newRow("144") << 144 << Rect{15, 15, 1935, 1095};
        QTest::newRow("168 truncates") << 168 << Rect{17, 17, 2257, 1277};
    }
    void mainWindowScalesByTruncation()
    {
        QFETCH(int, dpi);
        QTEST(mainWindowRect(Point{10, 10}, 1280, 720, scaleForDpi(unsigned(dpi))), "window");
    }

    void dataFolderBesideTheProgram_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("code");
        QTest::newRow("installed") << "C:\\Program Files\\QEL\\QEL.exe" << "C:\\Program Files\\QEL\\data\\app.so";
        QTest::newRow("forward slashes") << "Z:/tmp/run/QEL.exe" << "Z:/tmp/run/data\\app.so";
        QTest::newRow("bare name") << "QEL.exe" << "data\\app.so";
    }
    void dataFolderBesideTheProgram()
    {
        QFETCH(QString, program);
        const ProjectPaths p = projectPathsBeside(program.toStdString());
        QTEST(QString::fromStdString(p.code), "code");
        QCOMPARE(QString::fromStdString(p.assets), QString::fromStdString(p.code).replace("app.so", "app_assets"));
    }
};

QTEST_APPLESS_MAIN(TestHostCore)
#include "test_host_core.moc"
