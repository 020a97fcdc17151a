#pragma once

#include "method_codec.h"

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace qel {

class HostLink;
class WindowControl;

// The application's end of the "qel/desktop" channel and the one place that hides, shows,
// minimises and reshapes the main window. Every host call has a fallback: the equivalent window
// operation, or nothing; no operation reports a failure to its caller.
class DesktopWindowService : public QObject {
    Q_OBJECT
public:
    static inline const QString kChannel = QStringLiteral("qel/desktop");

    static DesktopWindowService& instance();

    // Set before init by the start-up code; either may stay unset (no host, no window).
    void setHostLink(HostLink* link) { _host = link; }
    void setWindowControl(WindowControl* window) { _window = window; }
    WindowControl* windowControl() const { return _window; }
    // Ends the process after the window is gone (quit fallback). Default: quit the event loop.
    void setQuitHandler(std::function<void()> quit) { _quit = std::move(quit); }
    // Disconnects the socket on an orderly exit (wired by the start-up code).
    void setSocketDisconnector(std::function<void()> disconnect) { _disconnectSocket = std::move(disconnect); }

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

    void resetForTests();

Q_SIGNALS:
    // A toast was clicked: the peer identifier, or none when it was absent or empty.
    void notificationTap(const std::optional<QString>& peerId);

private:
    DesktopWindowService() = default;

    // One call on the channel; a missing host, a timeout, an undecodable answer, an error
    // answer and "not implemented" all come back as a non-success answer.
    QCoro::Task<channel::Answer> _invoke(QString method, channel::Value argument = {});
    QCoro::Task<> _handleNativeCall(channel::MethodCall call);
    QCoro::Task<> _handleTrayAction(QString action);
    QCoro::Task<> _ensureWindowShownForIsland();
    QCoro::Task<> _enterIsland();
    bool _shouldKeepFloatingIsland() const;
    template<typename F>
    void _onWindow(F&& f);

    bool _initialized = false;
    bool _isHiddenToTray = false;
    bool _hasTray = false;
    HostLink* _host = nullptr;
    WindowControl* _window = nullptr;
    std::function<void()> _quit;
    std::function<void()> _disconnectSocket;
};

}  // namespace qel
