#pragma once

// The host end of the desktop channel as decisions: which method does what with which argument,
// what a close, a minimise, a tray click or the end of the session leads to, and what the toast
// does with the pointer. It keeps the bridge's state and asks `BridgeSystem` for every effect, so
// the same rules run against the real windows and against a recording stand-in.

#include "geometry.h"
#include "method_codec.h"
#include "toast_layout.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qel::host {

inline constexpr std::string_view kDesktopChannel = "qel/desktop";
inline constexpr std::string_view kTrayTooltip = "QEL Messenger";

// One line of the tray menu; an entry with id 0 is a separator.
struct TrayMenuEntry {
    int id;
    std::string_view text;
    std::string_view action;
};
std::span<const TrayMenuEntry> trayMenuEntries();
// The "trayAction" argument of a menu id; nullopt for ids that are no entry (0: dismissed).
std::optional<std::string_view> trayActionFor(int id);

enum class TrayMouse { leftUp, leftDoubleClick, rightUp, contextMenu, other };

// A main-window message as far as the bridge looks at it.
struct WindowEvent {
    enum class Kind { taskbarCreated, size, close, queryEndSession, endSession, positionChanged, systemCommand, tray, other };
    Kind kind = Kind::other;
    bool minimized = false;        // size: the window was minimised
    bool sizeOrFrame = false;      // positionChanged: its size or its frame changed
    bool minimizeCommand = false;  // systemCommand: the command is "minimise"
    bool sessionEnds = true;       // endSession: false when the end of the session was cancelled
    TrayMouse mouse = TrayMouse::other;
};

// A message the bridge answered is seen by nobody else.
enum class Disposition { passOn, answered };

struct WindowFacts {
    bool exists = false;
    bool visible = false;
    bool minimized = false;
    bool foreground = false;
    bool taskbarButton = true;  // application-window style, not tool window
    bool maximized = false;
};

enum class Show { hide, show, restore, showNoActivate, minimizedNoActivate, minimize, maximize };

// The main window's outer rectangle and its client area, both on the screen, and the DPI of
// the monitor it is on (0 when unknown).
struct WindowFrame {
    Rect window;
    Rect clientOnScreen;
    unsigned dpi = 0;
};

// The work area and DPI of the monitor a toast goes to.
struct ToastSpot {
    Rect workArea;
    unsigned dpi = 0;
};

// Every effect the bridge has on the system.
class BridgeSystem {
public:
    virtual ~BridgeSystem() = default;

    virtual WindowFacts mainWindow() = 0;
    virtual bool addTrayIcon() = 0;
    virtual bool modifyTrayIcon() = 0;
    virtual void deleteTrayIcon() = 0;
    // Shows the tray menu at the pointer and waits: the id of the picked entry, 0 when dismissed.
    virtual int trackTrayMenu() = 0;
    // Extended style only (application window or tool window), with the frame change applied.
    virtual void setTaskbarButton(bool shown) = 0;
    virtual void showWindow(Show how) = 0;
    virtual void bringToFront() = 0;
    // Corner rounding and border colour for the island shape; leaving it also drops the region.
    virtual void setIslandFrame(bool on) = 0;
    virtual std::optional<WindowFrame> windowFrame() = 0;
    virtual void setWindowRegion(const RoundRegion& region) = 0;
    // Moves and sizes the window's outer rectangle, without activating it or changing its place
    // in the z-order.
    virtual void placeWindow(Rect outer) = 0;
    virtual void setTopmost(bool on) = 0;
    // A frame the user can resize and maximise, or a fixed one; the frame change is applied.
    virtual void setResizableFrame(bool on) = 0;
    virtual void postClose() = 0;
    virtual void postQuit() = 0;
    // An event to the application; no answer is awaited.
    virtual void sendEvent(const channel::Bytes& call) = 0;

    virtual ToastSpot toastSpot() = 0;
    // Creates the toast window on first use, places it topmost at `frame` without activating
    // it, shapes and paints it and restarts its hide timer. False when there is no toast window.
    virtual bool presentToast(Rect frame, const ToastLayout& layout) = 0;
    // Stops the hide timer and hides the toast window, when there is one.
    virtual void hideToast() = 0;
    virtual void trackToastLeave() = 0;
    virtual void invalidateToast(Rect area) = 0;
};

// What the toast shows.
struct ToastContent {
    std::string title;  // UTF-8
    std::string body;
    std::string peerId;
};

class BridgeCore {
public:
    // Without a channel the host acts on close and tray clicks itself.
    BridgeCore(BridgeSystem& system, bool hasChannel);

    // Construction and destruction of the bridge: the tray icon is added and removed.
    void start();
    void stop();

    // One encoded method call from the application; returns the encoded answer. Input that
    // does not decode is answered with an error. Beside the tray, toast and window-mode calls,
    // the window control of an application inside the host: "getWindowState" (visible,
    // minimised, maximised, the client area as "bounds" and the monitor's "workArea", in
    // logical pixels), "setWindowBounds" (the client area, the frame kept around it),
    // "setMinimumSize" (of the client area), "setAlwaysOnTop", "setResizable",
    // "restoreWindow", "maximizeWindow", "unmaximizeWindow" and "focusWindow".
    channel::Bytes handleCall(const std::uint8_t* data, std::size_t size);
    Disposition handleWindowEvent(const WindowEvent& event);

    // The toast window's messages.
    const ToastContent& toast() const { return _toast; }
    bool closeBoxHot() const { return _closeBoxHot; }
    double toastScale() const { return _toastScale; }
    // The layout of a paint of the client size `width` x `height`; hit tests use the latest one.
    const ToastLayout& layoutToastPaint(int width, int height);
    void toastPointerMoved(int x, int y);
    void toastPointerLeft();
    void toastClicked(int x, int y);
    void toastTimerFired();

    // The smallest outer size the user may drag the window to (the minimum client size the
    // application asked for, with the frame); nullopt when it asked for none.
    std::optional<Size> minimumTrackSize();

    bool trayIconAdded() const { return _trayIconAdded; }
    bool quitting() const { return _quitRequested || _sessionEnding; }
    bool islandMode() const { return _islandMode; }

private:
    void addTrayIcon();
    void removeTrayIcon();
    void hideToTray();
    void showFromTray();
    void setTaskbarButton(bool shown);
    void setIslandMode(bool on);
    void applyIslandRegion();
    void showToast(ToastContent content);
    void showTrayMenu();
    void quitApp();
    void send(std::string method, channel::Value argument = {});
    channel::Value windowState();
    bool placeClientArea(const channel::Value& bounds);

    BridgeSystem& _system;
    bool _hasChannel;
    bool _trayIconAdded = false;
    bool _quitRequested = false;
    bool _sessionEnding = false;
    bool _minimizing = false;
    bool _islandMode = false;
    // Setting a region changes the frame, which would ask for the region again.
    std::optional<RoundRegion> _islandRegion;
    // Logical pixels.
    std::optional<Size> _minimumClient;

    ToastContent _toast;
    ToastLayout _toastLayout;
    bool _closeBoxHot = false;
    bool _trackingLeave = false;
    double _toastScale = 1.0;
};

// The island clip: the client area in window coordinates with corners of 36 logical pixels;
// nullopt when the client area is empty.
std::optional<RoundRegion> islandRegion(const WindowFrame& frame);

}  // namespace qel::host
