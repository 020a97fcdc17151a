/*
 * Decides what the desktop host does with the main window, the tray icon and the toast, while
 * BridgeSystem carries out the system calls. Work arrives as encoded method calls in handleCall,
 * as window events in handleWindowEvent and as pointer or timer events of the toast. With a
 * channel, user actions such as closing or a tray click are sent to the application, which answers
 * with calls of its own; without one, simple fallbacks act directly. The flags for the icon,
 * quitting, minimizing and island mode link these paths, so several of them are set before the
 * system call that may bring an event back.
 */
#include "bridge_core.h"

#include <array>
#include <cmath>
#include <utility>

namespace qel::host {

using channel::Answer;
using channel::MethodCall;
using channel::Value;

namespace {

// Entries with id 0 separate the groups and carry no text or action. The other ids must stay
// distinct, because the chosen id alone leads back to the action.
constexpr std::array<TrayMenuEntry, 7> kTrayMenu{{
    {3001, "Открыть QEL", "open"},
    {3002, "Мини-островок", "island"},
    {0, {}, {}},
    {3003, "Пауза / Воспроизведение", "playPause"},
    {3004, "Следующий трек", "next"},
    {0, {}, {}},
    {3005, "Выйти из QEL", "exit"},
}};

// "setSkipTaskbar" and "setFloatingIslandMode": anything but a boolean counts as false.
bool flagArgument(const Value& argument)
{
    return argument.asBool().value_or(false);
}

// "showNotification": each of the three entries replaces its default only when it is text.
ToastContent notificationArgument(const Value& argument)
{
    ToastContent c{"QEL", {}, {}};
    // An absent key, a value of another type or an argument that is no map leaves the default in
    // place.
    const auto take = [&argument](std::string_view key, std::string& into) {
        if (const Value* v = argument.find(key))
            if (auto s = v->asString())
                into = std::move(*s);
    };
    take("title", c.title);
    take("body", c.body);
    take("peerId", c.peerId);
    return c;
}

// An integer entry of a map argument; a whole double counts.
std::optional<int> intEntry(const Value& argument, std::string_view key)
{
    const Value* v = argument.find(key);
    if (!v)
        return std::nullopt;
    // The bounds make both casts to int fit. A double of 12.0 gives 12, while 12.5 and NaN fail
    // the tests and count as absent.
    if (const auto i = v->asInt(); i && *i >= -1000000 && *i <= 1000000)
        return static_cast<int>(*i);
    if (const auto d = v->asDouble(); d && *d >= -1000000 && *d <= 1000000 && std::trunc(*d) == *d)
        return static_cast<int>(*d);
    return std::nullopt;
}

// A physical rectangle in the logical pixels of `scale`, as {"x", "y", "width", "height"}.
Value logicalRect(const Rect& r, double scale)
{
    // Position and size are rounded separately, so their sum can differ by one from the rounded
    // far edge: at scale 1.5 the span from 1 to 2 gives x 1 and width 1, though 2 / 1.5 rounds to
    // 1.
    const auto logical = [scale](int physical) { return static_cast<int>(std::lround(physical / scale)); };
    Value::Map m;
    m.emplace_back("x", Value(logical(r.left)));
    m.emplace_back("y", Value(logical(r.top)));
    m.emplace_back("width", Value(logical(r.width())));
    m.emplace_back("height", Value(logical(r.height())));
    return Value(std::move(m));
}

}  // namespace

std::span<const TrayMenuEntry> trayMenuEntries()
{
    return kTrayMenu;
}

std::optional<std::string_view> trayActionFor(int id)
{
    // Without this test id 0 would match a separator and yield an empty action instead of none.
    if (id == 0)
        return std::nullopt;
    for (const auto& e : kTrayMenu)
        if (e.id == id)
            return e.action;
    return std::nullopt;
}

std::optional<RoundRegion> islandRegion(const WindowFrame& frame)
{
    // Moves the client area from screen coordinates to ones counted from the window's own corner:
    // a client left of 108 in a window at 100 becomes 8.
    const Rect client{frame.clientOnScreen.left - frame.window.left, frame.clientOnScreen.top - frame.window.top,
                      frame.clientOnScreen.right - frame.window.left, frame.clientOnScreen.bottom - frame.window.top};
    if (client.empty())
        return std::nullopt;
    return coveringRoundRegion(client, scaleRounded(36, scaleForDpi(frame.dpi)));
}

BridgeCore::BridgeCore(BridgeSystem& system, bool hasChannel) : _system(system), _hasChannel(hasChannel) {}

void BridgeCore::start()
{
    addTrayIcon();
}

void BridgeCore::stop()
{
    removeTrayIcon();
}

// Without a channel the event is dropped, so callers that need a fallback test _hasChannel
// themselves.
void BridgeCore::send(std::string method, Value argument)
{
    if (_hasChannel)
        _system.sendEvent(channel::encodeMethodCall(MethodCall{std::move(method), std::move(argument)}));
}

// Each path ends in one encoded answer. A command that finds no window still answers success;
// failures are kept for malformed calls and bad arguments, and an unknown name gives "not
// implemented".
channel::Bytes BridgeCore::handleCall(const std::uint8_t* data, std::size_t size)
{
    auto decoded = channel::decodeMethodCall(data, size);
    if (!decoded.ok())
        return channel::encodeAnswer(Answer::failure("malformed", decoded.error));
    const MethodCall& call = *decoded.value;
    const std::string& m = call.method;
    Answer answer = Answer::success();
    if (m == "initTray") {
        // The application hides into the tray only when there is an icon to come back by.
        addTrayIcon();
        answer = Answer::success(Value(_trayIconAdded));
    } else if (m == "hideToTray") {
        hideToTray();
    } else if (m == "showFromTray") {
        showFromTray();
    } else if (m == "performMinimize") {
        if (_system.mainWindow().exists) {
            // The system may report this minimize as a system command while showWindow runs. The
            // flag lets that event pass instead of sending the application another request to
            // minimize.
            _minimizing = true;
            _system.showWindow(Show::minimize);
            _minimizing = false;
        }
    } else if (m == "setSkipTaskbar") {
        // The argument asks to skip the taskbar, so its sense is turned round: true removes the
        // button.
        setTaskbarButton(!flagArgument(call.argument));
    } else if (m == "setFloatingIslandMode") {
        setIslandMode(flagArgument(call.argument));
    } else if (m == "isForeground") {
        const WindowFacts w = _system.mainWindow();
        answer = Answer::success(Value(w.exists && w.visible && !w.minimized && w.foreground));
    } else if (m == "showNotification") {
        showToast(notificationArgument(call.argument));
    } else if (m == "quitApp") {
        quitApp();
    } else if (m == "getWindowState") {
        answer = Answer::success(windowState());
    } else if (m == "setWindowBounds") {
        // False means a bad argument; a missing window or frame counts as success.
        if (!placeClientArea(call.argument))
            answer = Answer::failure("argument", "setWindowBounds takes x, y, width and height, the size positive");
    } else if (m == "setMinimumSize") {
        const auto width = intEntry(call.argument, "width");
        const auto height = intEntry(call.argument, "height");
        // Zero is allowed here, unlike for the bounds. The size is kept in logical pixels and
        // scaled when minimumTrackSize asks for it.
        if (width && height && *width >= 0 && *height >= 0)
            _minimumClient = Size{*width, *height};
        else
            answer = Answer::failure("argument", "setMinimumSize takes width and height");
    } else if (m == "setAlwaysOnTop") {
        if (_system.mainWindow().exists)
            _system.setTopmost(flagArgument(call.argument));
    } else if (m == "setResizable") {
        if (_system.mainWindow().exists)
            _system.setResizableFrame(flagArgument(call.argument));
    } else if (m == "restoreWindow" || m == "unmaximizeWindow") {
        const WindowFacts w = _system.mainWindow();
        // Each name acts only on its own state, so "restoreWindow" leaves a maximized window
        // maximized.
        if (w.exists && (m == "restoreWindow" ? w.minimized : w.maximized))
            _system.showWindow(Show::restore);
    } else if (m == "maximizeWindow") {
        if (_system.mainWindow().exists)
            _system.showWindow(Show::maximize);
    } else if (m == "focusWindow") {
        if (_system.mainWindow().exists)
            _system.bringToFront();
    } else {
        answer = Answer::notImplemented();
    }
    return channel::encodeAnswer(answer);
}

// `answered` marks events dealt with here, such as a close turned into a request; `passOn` leaves
// the event to its usual handling, also where some work was done first.
Disposition BridgeCore::handleWindowEvent(const WindowEvent& e)
{
    using Kind = WindowEvent::Kind;
    switch (e.kind) {
    case Kind::taskbarCreated:
        // The shell came back and forgot the icon; a program on its way out does not want it.
        _trayIconAdded = false;
        if (!quitting())
            addTrayIcon();
        return Disposition::passOn;
    case Kind::size:
        // A minimized window has no useful client area to shape; the region follows with the next
        // size event after it.
        if (_islandMode && !e.minimized)
            applyIslandRegion();
        return Disposition::passOn;
    case Kind::close:
        // Without an icon a hidden window would have no way back, so the close then goes through
        // as it does when quitting.
        if (quitting() || !_trayIconAdded) {
            removeTrayIcon();
            _system.hideToast();
            return Disposition::passOn;
        }
        if (_hasChannel)
            send("windowCloseRequested");
        else
            hideToTray();
        return Disposition::answered;
    case Kind::queryEndSession:
    case Kind::endSession:
        // The query already removed the icon, before it was known whether the session ends, so a
        // cancelled logoff has to put it back unless a quit was requested.
        if (e.kind == Kind::endSession && !e.sessionEnds) {
            // The logoff was cancelled: the program lives on as before.
            _sessionEnding = false;
            if (!_quitRequested)
                addTrayIcon();
            return Disposition::passOn;
        }
        _sessionEnding = true;
        removeTrayIcon();
        _system.hideToast();
        return Disposition::passOn;
    case Kind::positionChanged:
        // Moves alone are ignored, since the region is counted from the window's corner and does
        // not change with them.
        if (_islandMode && e.sizeOrFrame)
            applyIslandRegion();
        return Disposition::passOn;
    case Kind::systemCommand:
        if (e.minimizeCommand && !_minimizing && _hasChannel) {
            send("windowMinimizeRequested");
            return Disposition::answered;
        }
        return Disposition::passOn;
    case Kind::tray:
        switch (e.mouse) {
        case TrayMouse::leftUp:
        case TrayMouse::leftDoubleClick:
            if (_hasChannel)
                send("trayActivate");
            else
                showFromTray();
            break;
        case TrayMouse::rightUp:
        case TrayMouse::contextMenu:
            showTrayMenu();
            break;
        case TrayMouse::other:
            break;
        }
        return Disposition::answered;
    case Kind::other:
        break;
    }
    return Disposition::passOn;
}

void BridgeCore::addTrayIcon()
{
    if (!_system.mainWindow().exists)
        return;
    // A known icon is refreshed first; if that fails it is added anew. The flag takes the result
    // of the adding, and a failure there makes a later close end the window instead of hiding it.
    if (_trayIconAdded && _system.modifyTrayIcon())
        return;
    _trayIconAdded = _system.addTrayIcon();
}

void BridgeCore::removeTrayIcon()
{
    if (!_trayIconAdded || !_system.mainWindow().exists)
        return;
    _system.deleteTrayIcon();
    _trayIconAdded = false;
}

void BridgeCore::hideToTray()
{
    if (!_system.mainWindow().exists)
        return;
    _system.setTaskbarButton(false);
    _system.showWindow(Show::hide);
}

void BridgeCore::showFromTray()
{
    // These facts are read once, before the changes: `minimized` must tell the state before the
    // window was hidden, as it picks restore or show below.
    const WindowFacts w = _system.mainWindow();
    if (!w.exists)
        return;
    // The taskbar looks at the style when a window is shown, so a visible window without its
    // button is hidden for the change.
    if (w.visible && !w.taskbarButton)
        _system.showWindow(Show::hide);
    _system.setTaskbarButton(true);
    _system.showWindow(w.minimized ? Show::restore : Show::show);
    _system.bringToFront();
}

void BridgeCore::setTaskbarButton(bool shown)
{
    const WindowFacts w = _system.mainWindow();
    if (!w.exists)
        return;
    // A hidden window, or one already in the wanted state, needs no hiding and showing, which
    // would make it flicker.
    if (!w.visible || w.taskbarButton == shown) {
        _system.setTaskbarButton(shown);
        return;
    }
    _system.showWindow(Show::hide);
    _system.setTaskbarButton(shown);
    // Shown again without activation, so that changing the button does not take the focus, and a
    // minimized window stays minimized.
    _system.showWindow(w.minimized ? Show::minimizedNoActivate : Show::showNoActivate);
}

void BridgeCore::setIslandMode(bool on)
{
    // The mode is stored even without a window and before the frame changes, so size events raised
    // by that change already see it. Dropping the remembered region forces the next one to be set
    // even if it is equal.
    _islandMode = on;
    _islandRegion.reset();
    if (!_system.mainWindow().exists)
        return;
    _system.setIslandFrame(on);
    if (on)
        applyIslandRegion();
}

void BridgeCore::applyIslandRegion()
{
    const WindowFacts w = _system.mainWindow();
    if (!_islandMode || !w.exists || w.minimized)
        return;
    const auto frame = _system.windowFrame();
    if (!frame)
        return;
    const auto region = islandRegion(*frame);
    // An empty client area or an unchanged region ends here, so repeated size and position events
    // cost no further system call.
    if (!region || region == _islandRegion)
        return;
    // Remembered before the call: should setting the region raise another position event, that
    // event finds the same region and stops.
    _islandRegion = region;
    _system.setWindowRegion(*region);
}

Value BridgeCore::windowState()
{
    const WindowFacts w = _system.mainWindow();
    Value::Map m;
    m.emplace_back("visible", Value(w.exists && w.visible));
    m.emplace_back("minimized", Value(w.exists && w.minimized));
    m.emplace_back("maximized", Value(w.exists && w.maximized));
    // "bounds" is left out when there is no window or its frame cannot be read, so readers must
    // accept its absence. The three flags are then still present, false for a missing window.
    if (const auto frame = w.exists ? _system.windowFrame() : std::nullopt)
        m.emplace_back("bounds", logicalRect(frame->clientOnScreen, scaleForDpi(frame->dpi)));
    const ToastSpot spot = _system.toastSpot();
    // The work area is scaled by the dpi that came with it, which need not be that of the window.
    m.emplace_back("workArea", logicalRect(spot.workArea, scaleForDpi(spot.dpi)));
    return Value(std::move(m));
}

bool BridgeCore::placeClientArea(const Value& bounds)
{
    const auto x = intEntry(bounds, "x");
    const auto y = intEntry(bounds, "y");
    const auto width = intEntry(bounds, "width");
    const auto height = intEntry(bounds, "height");
    if (!x || !y || !width || !height || *width <= 0 || *height <= 0)
        return false;
    // The argument is checked before this, so a bad one is refused even when there is no window to
    // place.
    if (!_system.mainWindow().exists)
        return true;
    const auto frame = _system.windowFrame();
    if (!frame)
        return true;
    // The frame around the client area keeps its thickness.
    const double scale = scaleForDpi(frame->dpi);
    const Rect& outer = frame->window;
    const Rect& client = frame->clientOnScreen;
    const int left = scaleRounded(*x, scale), top = scaleRounded(*y, scale);
    // The request is for the client area, so the frame is added outside it. At scale 1, with 8
    // pixels of frame on each side, x 100 and width 800 place the window from 92 to 908.
    const Rect placed{left - (client.left - outer.left), top - (client.top - outer.top),
                      left + scaleRounded(*width, scale) + (outer.right - client.right),
                      top + scaleRounded(*height, scale) + (outer.bottom - client.bottom)};
    _system.placeWindow(placed);
    return true;
}

std::optional<Size> BridgeCore::minimumTrackSize()
{
    if (!_minimumClient)
        return std::nullopt;
    const auto frame = _system.windowFrame();
    if (!frame)
        return std::nullopt;
    const double scale = scaleForDpi(frame->dpi);
    // The limit applies to the whole window, so the frame is added to the client minimum. At scale
    // 1, a minimum width of 400 with a window of 816 around a client of 800 gives 416.
    return Size{scaleRounded(_minimumClient->width, scale) + frame->window.width() - frame->clientOnScreen.width(),
                scaleRounded(_minimumClient->height, scale) + frame->window.height() - frame->clientOnScreen.height()};
}

void BridgeCore::showToast(ToastContent content)
{
    if (content.title.empty())
        content.title = "QEL";
    const ToastSpot spot = _system.toastSpot();
    const double scale = scaleForDpi(spot.dpi);
    const Rect frame = toastPlacement(spot.workArea, scale);
    // Content, scale and layout are in place before the toast is presented, since painting and
    // pointer events read them. A new toast replaces the content of the one before.
    _toast = std::move(content);
    _closeBoxHot = false;
    _toastScale = scale;
    _toastLayout = toastLayout(frame.width(), frame.height(), scale);
    _system.presentToast(frame, _toastLayout);
}

const ToastLayout& BridgeCore::layoutToastPaint(int width, int height)
{
    // Uses the scale kept from showToast with the size being painted; pointer hits are then tested
    // against the same layout that was drawn.
    _toastLayout = toastLayout(width, height, _toastScale);
    return _toastLayout;
}

void BridgeCore::toastPointerMoved(int x, int y)
{
    const bool hot = _toastLayout.closeBox.contains(x, y);
    // Tracking is requested once per visit of the pointer; toastPointerLeft clears the flag so
    // that the next visit asks again.
    if (!_trackingLeave) {
        _system.trackToastLeave();
        _trackingLeave = true;
    }
    // Only a change repaints, and only the close box, however many moves arrive.
    if (hot != _closeBoxHot) {
        _closeBoxHot = hot;
        _system.invalidateToast(_toastLayout.closeBox);
    }
}

void BridgeCore::toastPointerLeft()
{
    _trackingLeave = false;
    if (_closeBoxHot) {
        _closeBoxHot = false;
        _system.invalidateToast(_toastLayout.closeBox);
    }
}

void BridgeCore::toastClicked(int x, int y)
{
    if (_toastLayout.closeBox.contains(x, y)) {
        _system.hideToast();
        return;
    }
    // Copied before the calls below, so the event names the toast that was clicked even if _toast
    // is replaced meanwhile. The window is brought up before the application hears of the click.
    std::string peer = _toast.peerId;
    _system.hideToast();
    showFromTray();
    send("notificationClicked", Value(std::move(peer)));
}

void BridgeCore::toastTimerFired()
{
    _system.hideToast();
}

void BridgeCore::showTrayMenu()
{
    if (!_system.mainWindow().exists)
        return;
    // Id 0 or one that is not in the table gives no action, and the menu then has no effect.
    const auto action = trayActionFor(_system.trackTrayMenu());
    if (!action)
        return;
    if (_hasChannel) {
        // The application serves each action when there is a channel. Without one only "open" and
        // "exit" work, as the playback and island entries need the application.
        send("trayAction", Value(std::string(*action)));
    } else if (*action == "open") {
        showFromTray();
    } else if (*action == "exit") {
        quitApp();
    }
}

void BridgeCore::quitApp()
{
    _system.hideToast();
    removeTrayIcon();
    // Set, like the icon's removal, before the close is posted, so that handleWindowEvent lets the
    // close through instead of asking the application or hiding the window. Without a window no
    // close can arrive, so the quit is posted directly.
    _quitRequested = true;
    if (_system.mainWindow().exists)
        _system.postClose();
    else
        _system.postQuit();
}

}  // namespace qel::host
