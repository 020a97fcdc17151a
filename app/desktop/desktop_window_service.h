#pragma once

#include "base/bool_notifier.h"
#include "method_codec.h"

#include <QObject>
#include <QRect>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace qel {

class HostLink;
class PlayerControl;
class WindowControl;

// The application's end of the "qel/desktop" channel and the one place that hides, shows,
// minimises and reshapes the main window, including the floating island the window becomes while
// music plays in the background. Every host call has a fallback: the equivalent window
// operation, or nothing; no operation reports a failure to its caller. The application root owns
// it; the session of the signed-in user lends it its player.
class DesktopWindowService : public QObject {
    Q_OBJECT
public:
    static inline const QString kChannel = QStringLiteral("qel/desktop");

    DesktopWindowService() = default;
    ~DesktopWindowService() override;

    // Set before init by the start-up code; either may stay unset (no host, no window).
    void setHostLink(HostLink* link);
    void setWindowControl(WindowControl* window) { _window = window; }
    WindowControl* windowControl() const { return _window; }
    // The player of the current session; none while nobody is signed in.
    void setPlayer(PlayerControl* player) { _player = player; }
    // Ends the process after the window is gone (quit fallback). Default: quit the event loop.
    void setQuitHandler(std::function<void()> quit) { _quit = std::move(quit); }
    // Runs on an orderly exit before the host is asked to quit: the session stops its player,
    // hangs up and closes its socket (wired by the application root).
    void setBeforeQuit(std::function<QCoro::Task<>()> beforeQuit) { _beforeQuit = std::move(beforeQuit); }

    // --- the floating island mode of the main window ---
    BoolNotifier& floatingModeNotifier() { return _floatingMode; }
    bool isFloatingDesktopMode() const { return _floatingMode.value(); }
    // Whether the window went into the island from a close or minimise request.
    bool isHiddenFromCloseOrMinimize() const { return _hiddenFromCloseOrMinimize; }
    // The window is on its way into the island: the steps of the entry have not all run yet.
    bool isEnteringFloatingDesktopMode() const { return _modeChanging && _entering; }
    // Ignored while a change of the mode runs, or when the window floats already (which only
    // merges the close-or-minimise flag and may hide the taskbar button).
    QCoro::Task<> enterFloatingDesktopMode(bool hideFromTaskbar = false, bool hiddenFromCloseOrMinimize = false);
    // A request that arrives while the window is on its way into the island is carried out when
    // the entry ends; one during a running exit is dropped.
    QCoro::Task<> exitFloatingDesktopMode(bool keepHiddenToTray = false);
    // The island ends with the process: no window work, the mode just drops.
    void dropFloatingModeForExit() { _floatingMode.setValue(false); }

    bool initialized() const { return _initialized; }
    bool isHiddenToTray() const { return _isHiddenToTray; }
    // Whether a tray icon exists to hide the window into: the host answered "initTray" with true.
    bool hasTray() const { return _hasTray; }

    QCoro::Task<> init();
    QCoro::Task<> handleCloseRequest();
    QCoro::Task<> handleMinimizeRequest();
    QCoro::Task<> hideToTrayDirectly();
    QCoro::Task<> restoreWindow();
    QCoro::Task<> setSkipTaskbar(bool skip);
    QCoro::Task<> setFloatingIslandMode(bool on);
    QCoro::Task<bool> isForeground();
    QCoro::Task<bool> showNativeNotification(QString title, QString body, QString peerId);
    QCoro::Task<> quitCompletely();

    // Entry point of host messages (the installed handler calls it); answers with the encoded
    // answer once the handling has finished.
    QCoro::Task<QByteArray> handleHostMessage(QByteArray message);

Q_SIGNALS:
    // A toast was clicked: the peer identifier, or none when it was absent or empty.
    void notificationTap(const std::optional<QString>& peerId);

private:
    // One call on the channel; a missing host, a timeout, an undecodable answer, an error
    // answer and "not implemented" all come back as a non-success answer.
    QCoro::Task<channel::Answer> invoke(QString method, channel::Value argument = {});
    QCoro::Task<> handleNativeCall(channel::MethodCall call);
    QCoro::Task<> handleTrayAction(QString action);
    QCoro::Task<> ensureWindowShownForIsland();
    QCoro::Task<> enterIsland();
    bool shouldKeepFloatingIsland() const;
    template<typename F>
    void onWindow(F&& f);

    bool _initialized = false;
    bool _isHiddenToTray = false;
    bool _hasTray = false;
    HostLink* _host = nullptr;
    WindowControl* _window = nullptr;
    PlayerControl* _player = nullptr;
    std::function<void()> _quit;
    std::function<QCoro::Task<>()> _beforeQuit;

    BoolNotifier _floatingMode;
    bool _modeChanging = false;
    bool _entering = false;
    // An exit asked for during the entry, with its keep-hidden flag.
    std::optional<bool> _pendingExit;
    bool _hiddenFromCloseOrMinimize = false;
    bool _wasMaximized = false;
    std::optional<QRect> _savedBounds;
};

}  // namespace qel
