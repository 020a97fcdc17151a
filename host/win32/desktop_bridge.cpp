/*
 * Carries out on Win32 what the bridge core decides. Channel calls enter through OnChannelMessage,
 * main-window messages through HandleWindowMessage and toast messages through ToastWindowProc;
 * they are reduced to platform-free arguments for `_core`, which calls back into this same object
 * to change the windows, the tray icon or the toast timer. The channel handler is set before the
 * core starts and taken away before it stops. The toast window is created on first demand and then
 * reused, and its painting asks the core for the layout, the text and the hover state.
 */
#include "desktop_bridge.h"

#include "dwm_values.h"
#include "monitor.h"
#include "resource.h"
#include "utf.h"

#include <dwmapi.h>
#include <shellapi.h>
#include <windowsx.h>

#include <string>

using qel::host::Disposition;
using qel::host::Rect;
using qel::host::Show;
using qel::host::TrayMouse;
using qel::host::WindowEvent;

namespace {

constexpr UINT kTrayIconId = 1001;
// Numbers from WM_APP upwards are left to applications, so this one cannot be mistaken for a
// system message in HandleWindowMessage.
constexpr UINT kTrayCallbackMessage = WM_APP + 101;
constexpr UINT_PTR kToastTimer = 2001;
constexpr wchar_t kToastClass[] = L"QEL_TOAST_POPUP_CLASS";
const std::string kChannelName(qel::host::kDesktopChannel);

// A window class belongs to the process and not to one bridge, so the flag lives outside the
// class. A failed registration leaves it false, and the next toast tries again.
bool toastClassRegistered = false;

RECT ToRect(const Rect& r)
{
    return RECT{r.left, r.top, r.right, r.bottom};
}

Rect FromRect(const RECT& r)
{
    return Rect{r.left, r.top, r.right, r.bottom};
}

// The shell knows the icon by window handle and id together, so adding, modifying and deleting all
// have to start from this data. Deleting needs nothing more.
NOTIFYICONDATAW TrayIconData(HWND window)
{
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = window;
    nid.uID = kTrayIconId;
    return nid;
}

// The icon with its image, tooltip and callback message.
NOTIFYICONDATAW FullTrayIconData(HWND window)
{
    NOTIFYICONDATAW nid = TrayIconData(window);
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = kTrayCallbackMessage;
    nid.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_APP_ICON));
    const std::wstring tip = Utf8ToWide(qel::host::kTrayTooltip);
    // The structure is zeroed and the last element is never written, so the tooltip stays
    // terminated even when the text is cut to fit.
    wcsncpy(nid.szTip, tip.c_str(), ARRAYSIZE(nid.szTip) - 1);
    return nid;
}

// A style change takes effect with a frame change; the window stays where it is.
void ApplyFrameChange(HWND window)
{
    // The zero position and size are ignored because of the flags. The call comes back to
    // HandleWindowMessage as WM_WINDOWPOSCHANGED with SWP_FRAMECHANGED set, which the core sees as
    // a frame change.
    SetWindowPos(window, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

// The shell delivers the mouse message that happened over the icon in the low word of the
// callback's lparam.
TrayMouse TrayMouseOf(LPARAM lparam)
{
    switch (LOWORD(lparam)) {
    case WM_LBUTTONUP:
        return TrayMouse::leftUp;
    case WM_LBUTTONDBLCLK:
        return TrayMouse::leftDoubleClick;
    case WM_RBUTTONUP:
        return TrayMouse::rightUp;
    case WM_CONTEXTMENU:
        return TrayMouse::contextMenu;
    default:
        return TrayMouse::other;
    }
}

// GDI objects selected into a device context for one scope.
class Selected {
public:
    Selected(HDC dc, HGDIOBJ object) : _dc(dc), _previous(SelectObject(dc, object)) {}
    // A GDI object cannot be deleted properly while a device context still holds it, so the
    // previous one is put back first. Locals are destroyed in reverse order, so an `Owned` object
    // must be declared before the `Selected` that uses it.
    ~Selected() { SelectObject(_dc, _previous); }
    Selected(const Selected&) = delete;
    Selected& operator=(const Selected&) = delete;

private:
    HDC _dc;
    HGDIOBJ _previous;
};

// Sole owner of a GDI object, deleted at the end of the scope; a failed creation (null) is
// skipped. Copying is ruled out because two owners would delete the same handle twice.
template<typename T>
class Owned {
public:
    explicit Owned(T object) : _object(object) {}
    ~Owned()
    {
        if (_object)
            DeleteObject(_object);
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    T get() const { return _object; }

private:
    T _object;
};

HFONT ToastFont(int height, int weight)
{
    // A negative height asks for the height of the characters, a positive one for the whole line
    // cell. A layout value of 14 therefore gives 14-pixel characters.
    return CreateFontW(-height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_SWISS, L"Segoe UI");
}

// Uses one ellipse size for both axes, so the corners are circular with half that value as radius:
// an ellipse of 28 gives a radius of 14. The leading colons in the body reach the GDI function of
// the same name instead of recursing.
void RoundRect(HDC dc, const qel::host::RoundRegion& r)
{
    ::RoundRect(dc, r.box.left, r.box.top, r.box.right, r.box.bottom, r.ellipse, r.ellipse);
}

void DrawToastText(HDC dc, const std::wstring& text, const Rect& box, HFONT font, COLORREF colour, UINT format)
{
    Selected f(dc, font);
    SetTextColor(dc, colour);
    RECT r = ToRect(box);
    // DT_NOPREFIX keeps an ampersand in a title or message as a character; otherwise it would
    // vanish and underline the next letter.
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r, format | DT_NOPREFIX);
}

namespace colour {
constexpr COLORREF background = RGB(14, 16, 25);
constexpr COLORREF outline = RGB(78, 76, 153);
constexpr COLORREF accent = RGB(133, 130, 252);
constexpr COLORREF header = RGB(195, 192, 255);
constexpr COLORREF title = RGB(245, 246, 251);
constexpr COLORREF body = RGB(199, 196, 213);
constexpr COLORREF highlight = RGB(40, 41, 75);
constexpr COLORREF closeMark = RGB(145, 143, 159);
}  // namespace colour

}  // namespace

// A null messenger is allowed: no handler is set and the core is told that it has no channel. The
// handler receives `this` as a raw pointer, so the object must stay at its address until the
// destructor has removed it.
DesktopBridge::DesktopBridge(HWND mainWindow, const EngineApi& api, QelMessenger* messenger)
    : _mainWindow(mainWindow), _api(api), _messenger(messenger), _core(*this, messenger != nullptr)
{
    // The shell broadcasts this message when it creates the taskbar, for example after Explorer
    // restarts, and tray icons added before are gone by then. Its number is only known at run
    // time, and 0 means that the registration failed.
    _taskbarCreatedMessage = RegisterWindowMessageW(L"TaskbarCreated");
    if (_messenger)
        _api.setHandler(_messenger, kChannelName.c_str(), &DesktopBridge::OnChannelMessage, this);
    _core.start();
}

DesktopBridge::~DesktopBridge()
{
    if (_messenger)
        _api.setHandler(_messenger, kChannelName.c_str(), nullptr, nullptr);
    _core.stop();
    // The toast window is destroyed while `_core` still exists, because DestroyWindow sends
    // messages that reach this object through ToastWindowProc.
    if (IsWindow(_toastWindow))
        DestroyWindow(_toastWindow);
}

// Static entry point for the engine; `self` is the pointer given to setHandler. Each call is
// answered once and before returning, and `answer` keeps the bytes alive until replySend is done.
void DesktopBridge::OnChannelMessage(const char*, const uint8_t* data, size_t size, QelReply* reply, void* self)
{
    auto* bridge = static_cast<DesktopBridge*>(self);
    const qel::channel::Bytes answer = bridge->_core.handleCall(data, size);
    bridge->_api.replySend(reply, answer.data(), answer.size());
}

// An empty result leaves the message to the caller's further handling; a value is the final answer
// to it. Messages that the core merely observes therefore still come back empty.
std::optional<LRESULT> DesktopBridge::HandleWindowMessage(HWND, UINT message, WPARAM wparam, LPARAM lparam)
{
    WindowEvent e;
    using Kind = WindowEvent::Kind;
    if (message == WM_GETMINMAXINFO) {
        const auto minimum = _core.minimumTrackSize();
        if (!minimum)
            return std::nullopt;
        auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
        // Only the minimum is replaced, so the other limits the system filled in stay in force.
        // The value is an outer size, which is what this field expects.
        info->ptMinTrackSize = POINT{minimum->width, minimum->height};
        return 0;
    }
    // Compared outside the switch because a registered message number is no compile-time constant.
    // The test for 0 keeps WM_NULL, which trackTrayMenu posts, from matching after a failed
    // registration.
    if (_taskbarCreatedMessage != 0 && message == _taskbarCreatedMessage) {
        e.kind = Kind::taskbarCreated;
    } else {
        switch (message) {
        case WM_SIZE:
            e.kind = Kind::size;
            e.minimized = wparam == SIZE_MINIMIZED;
            break;
        case WM_CLOSE:
            e.kind = Kind::close;
            break;
        case WM_QUERYENDSESSION:
            e.kind = Kind::queryEndSession;
            break;
        case WM_ENDSESSION:
            e.kind = Kind::endSession;
            e.sessionEnds = wparam != FALSE;
            break;
        case WM_WINDOWPOSCHANGED:
            if (const auto* pos = reinterpret_cast<const WINDOWPOS*>(lparam)) {
                e.kind = Kind::positionChanged;
                // A plain move or z-order change carries SWP_NOSIZE without SWP_FRAMECHANGED and
                // gives false. A resize lacks SWP_NOSIZE and gives true, as does ApplyFrameChange,
                // which sets both flags.
                e.sizeOrFrame = !(pos->flags & SWP_NOSIZE) || (pos->flags & SWP_FRAMECHANGED);
            }
            break;
        case WM_SYSCOMMAND:
            e.kind = Kind::systemCommand;
            // The system uses the low four bits of the command itself, so they are masked off:
            // 0xF022 still counts as SC_MINIMIZE, 0xF020.
            e.minimizeCommand = (wparam & 0xFFF0) == SC_MINIMIZE;
            break;
        case kTrayCallbackMessage:
            e.kind = Kind::tray;
            e.mouse = TrayMouseOf(lparam);
            break;
        default:
            return std::nullopt;
        }
    }
    if (_core.handleWindowEvent(e) == Disposition::answered)
        return 0;
    return std::nullopt;
}

// ---------------------------------------------------------------- the main window and the tray

qel::host::WindowFacts DesktopBridge::mainWindow()
{
    // A window that is gone is reported with the default facts, where `exists` is false.
    if (!_mainWindow || !IsWindow(_mainWindow))
        return {};
    const LONG_PTR ex = GetWindowLongPtrW(_mainWindow, GWL_EXSTYLE);
    // The values follow the member order of WindowFacts. The taskbar button is judged by the
    // missing tool-window style alone, not by the presence of WS_EX_APPWINDOW.
    return qel::host::WindowFacts{true,
                                  IsWindowVisible(_mainWindow) != FALSE,
                                  IsIconic(_mainWindow) != FALSE,
                                  GetForegroundWindow() == _mainWindow,
                                  !(ex & WS_EX_TOOLWINDOW),
                                  IsZoomed(_mainWindow) != FALSE};
}

bool DesktopBridge::addTrayIcon()
{
    NOTIFYICONDATAW nid = FullTrayIconData(_mainWindow);
    return Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
}

bool DesktopBridge::modifyTrayIcon()
{
    NOTIFYICONDATAW nid = FullTrayIconData(_mainWindow);
    return Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
}

void DesktopBridge::deleteTrayIcon()
{
    NOTIFYICONDATAW nid = TrayIconData(_mainWindow);
    Shell_NotifyIconW(NIM_DELETE, &nid);
}

int DesktopBridge::trackTrayMenu()
{
    HMENU menu = CreatePopupMenu();
    if (!menu)
        return 0;
    // Separators share id 0 with a dismissed menu, which causes no mix-up because a separator
    // cannot be picked.
    for (const auto& entry : qel::host::trayMenuEntries()) {
        if (entry.id == 0)
            AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        else
            AppendMenuW(menu, MF_STRING, static_cast<UINT_PTR>(entry.id), Utf8ToWide(entry.text).c_str());
    }
    POINT cursor{};
    GetCursorPos(&cursor);
    // Without the foreground the menu would not close when the user clicks elsewhere.
    SetForegroundWindow(_mainWindow);
    // TPM_RETURNCMD makes the call return the picked id instead of sending WM_COMMAND. The call
    // blocks in its own message loop, so other window messages can be handled before it returns.
    const int chosen = static_cast<int>(TrackPopupMenuEx(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY,
                                                         cursor.x, cursor.y, _mainWindow, nullptr));
    // This empty message completes the switch of the foreground window; without it the next tray
    // menu may close as soon as it opens.
    PostMessageW(_mainWindow, WM_NULL, 0, 0);
    DestroyMenu(menu);
    return chosen;
}

void DesktopBridge::setTaskbarButton(bool shown)
{
    LONG_PTR ex = GetWindowLongPtrW(_mainWindow, GWL_EXSTYLE);
    // The two styles are exchanged together, so one is set and the other cleared whatever the
    // state was before.
    ex = shown ? (ex & ~WS_EX_TOOLWINDOW) | WS_EX_APPWINDOW : (ex & ~WS_EX_APPWINDOW) | WS_EX_TOOLWINDOW;
    SetWindowLongPtrW(_mainWindow, GWL_EXSTYLE, ex);
    ApplyFrameChange(_mainWindow);
}

void DesktopBridge::showWindow(Show how)
{
    // Indexed by the value of `Show`, so the order must match that enum exactly: `restore` is 2
    // and selects SW_RESTORE. A new enumerator needs its entry at the same place.
    static constexpr int commands[] = {SW_HIDE, SW_SHOW, SW_RESTORE, SW_SHOWNA, SW_SHOWMINNOACTIVE, SW_MINIMIZE, SW_MAXIMIZE};
    ShowWindow(_mainWindow, commands[static_cast<int>(how)]);
}

void DesktopBridge::bringToFront()
{
    SetForegroundWindow(_mainWindow);
    BringWindowToTop(_mainWindow);
}

void DesktopBridge::setIslandFrame(bool on)
{
    // In island mode the system's own corner rounding and border are switched off, as the window
    // region forms the corners instead. The results are not looked at, so a Windows release
    // without these attributes simply keeps its frame.
    const DWORD corner = on ? dwm::kCornerDoNotRound : dwm::kCornerDefault;
    const COLORREF border = on ? dwm::kColorNone : dwm::kColorDefault;
    if (!on)
        SetWindowRgn(_mainWindow, nullptr, TRUE);
    DwmSetWindowAttribute(_mainWindow, dwm::kWindowCornerPreference, &corner, sizeof corner);
    DwmSetWindowAttribute(_mainWindow, dwm::kBorderColor, &border, sizeof border);
}

std::optional<qel::host::WindowFrame> DesktopBridge::windowFrame()
{
    RECT window{}, client{};
    if (!GetWindowRect(_mainWindow, &window) || !GetClientRect(_mainWindow, &client))
        return std::nullopt;
    // GetClientRect starts at (0, 0), so both corners are mapped to the screen. An 800 x 600
    // client area beginning at (108, 131) becomes (108, 131, 908, 731).
    MapWindowPoints(_mainWindow, nullptr, reinterpret_cast<POINT*>(&client), 2);
    return qel::host::WindowFrame{FromRect(window), FromRect(client),
                                  MonitorDpi(MonitorFromWindow(_mainWindow, MONITOR_DEFAULTTONULL))};
}

void DesktopBridge::setWindowRegion(const qel::host::RoundRegion& r)
{
    HRGN region = CreateRoundRectRgn(r.box.left, r.box.top, r.box.right, r.box.bottom, r.ellipse, r.ellipse);
    // After a successful SetWindowRgn the system owns the region and it must not be deleted; only
    // after a failure is it still ours. The region's coordinates count from the window's corner,
    // not the client area's.
    if (region && !SetWindowRgn(_mainWindow, region, TRUE))
        DeleteObject(region);
}

void DesktopBridge::placeWindow(Rect outer)
{
    SetWindowPos(_mainWindow, nullptr, outer.left, outer.top, outer.width(), outer.height(),
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

void DesktopBridge::setTopmost(bool on)
{
    SetWindowPos(_mainWindow, on ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

void DesktopBridge::setResizableFrame(bool on)
{
    // Only the sizing border and the maximise button are switched; all other style bits are kept.
    // ApplyFrameChange keeps the outer size, so a different frame thickness is taken from or given
    // to the client area.
    constexpr LONG_PTR resizing = WS_THICKFRAME | WS_MAXIMIZEBOX;
    const LONG_PTR style = GetWindowLongPtrW(_mainWindow, GWL_STYLE);
    SetWindowLongPtrW(_mainWindow, GWL_STYLE, on ? style | resizing : style & ~resizing);
    ApplyFrameChange(_mainWindow);
}

void DesktopBridge::postClose()
{
    // Posted rather than sent, so the caller finishes first and the close then arrives in
    // HandleWindowMessage like one from the user.
    PostMessageW(_mainWindow, WM_CLOSE, 0, 0);
}

void DesktopBridge::postQuit()
{
    // Ends the message loop of the calling thread, so it has to run on the thread that owns the
    // main window.
    PostQuitMessage(0);
}

void DesktopBridge::sendEvent(const qel::channel::Bytes& call)
{
    _api.send(_messenger, kChannelName.c_str(), call.data(), call.size(), nullptr, nullptr);
}

// ---------------------------------------------------------------- the toast

qel::host::ToastSpot DesktopBridge::toastSpot()
{
    // Falling back to the primary monitor gives the toast a place even when the main window is
    // missing or lies off every screen.
    HMONITOR monitor = _mainWindow ? MonitorFromWindow(_mainWindow, MONITOR_DEFAULTTOPRIMARY)
                                   : MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    RECT work{};
    if (monitor && GetMonitorInfoW(monitor, &info))
        work = info.rcWork;
    else
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    return qel::host::ToastSpot{FromRect(work), MonitorDpi(monitor)};
}

bool DesktopBridge::EnsureToastWindow()
{
    if (IsWindow(_toastWindow))
        return true;
    HINSTANCE instance = GetModuleHandleW(nullptr);
    if (!toastClassRegistered) {
        WNDCLASSW wc{};
        wc.style = CS_DROPSHADOW | CS_HREDRAW | CS_VREDRAW;
        wc.lpfnWndProc = &DesktopBridge::ToastWindowProc;
        wc.hInstance = instance;
        wc.hCursor = LoadCursorW(nullptr, IDC_HAND);
        wc.lpszClassName = kToastClass;
        toastClassRegistered = RegisterClassW(&wc) != 0;
    }
    // WS_EX_NOACTIVATE keeps a click on the toast from taking the focus, and WS_EX_TOOLWINDOW
    // keeps it off the taskbar. The window starts hidden and without size until presentToast
    // places it; `this` travels to WM_NCCREATE.
    _toastWindow = CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW | WS_EX_TOPMOST, kToastClass,
                                   L"QEL Notification", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance, this);
    if (!_toastWindow)
        return false;
    const DWORD corner = dwm::kCornerRound;
    const COLORREF border = colour::accent;
    DwmSetWindowAttribute(_toastWindow, dwm::kWindowCornerPreference, &corner, sizeof corner);
    DwmSetWindowAttribute(_toastWindow, dwm::kBorderColor, &border, sizeof border);
    return true;
}

bool DesktopBridge::presentToast(Rect frame, const qel::host::ToastLayout& layout)
{
    if (!EnsureToastWindow())
        return false;
    SetWindowPos(_toastWindow, HWND_TOPMOST, frame.left, frame.top, frame.width(), frame.height(),
                 SWP_NOACTIVATE | SWP_SHOWWINDOW);
    const auto& r = layout.region;
    HRGN region = CreateRoundRectRgn(r.box.left, r.box.top, r.box.right, r.box.bottom, r.ellipse, r.ellipse);
    if (region && !SetWindowRgn(_toastWindow, region, TRUE))
        DeleteObject(region);
    // A new toast of the same size would not cause a repaint by itself, so the whole area is
    // invalidated and UpdateWindow paints it at once.
    InvalidateRect(_toastWindow, nullptr, FALSE);
    UpdateWindow(_toastWindow);
    // The display time counts from the latest toast: with 4600 ms, a second one after 3000 ms
    // keeps the window up until 7600 ms.
    KillTimer(_toastWindow, kToastTimer);
    SetTimer(_toastWindow, kToastTimer, qel::host::kToastTimerMs, nullptr);
    return true;
}

void DesktopBridge::hideToast()
{
    if (!IsWindow(_toastWindow))
        return;
    // A window timer repeats until it is killed, so hiding alone would leave it firing.
    KillTimer(_toastWindow, kToastTimer);
    ShowWindow(_toastWindow, SW_HIDE);
}

void DesktopBridge::trackToastLeave()
{
    TRACKMOUSEEVENT track{};
    track.cbSize = sizeof track;
    // The request is used up by one WM_MOUSELEAVE, so it has to be made again after the pointer
    // returns.
    track.dwFlags = TME_LEAVE;
    track.hwndTrack = _toastWindow;
    TrackMouseEvent(&track);
}

void DesktopBridge::invalidateToast(Rect area)
{
    const RECT r = ToRect(area);
    InvalidateRect(_toastWindow, &r, FALSE);
}

LRESULT CALLBACK DesktopBridge::ToastWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        // Stored at creation so that later messages find their bridge. A few messages, such as
        // WM_GETMINMAXINFO, arrive even earlier and get the default handling below because the
        // pointer is still null.
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        return DefWindowProcW(window, message, wparam, lparam);
    }
    auto* bridge = reinterpret_cast<DesktopBridge*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!bridge)
        return DefWindowProcW(window, message, wparam, lparam);
    switch (message) {
    case WM_PAINT:
        bridge->PaintToast(window);
        return 0;
    case WM_ERASEBKGND:
        return 1;  // the paint covers every pixel
    case WM_TIMER:
        if (wparam != kToastTimer)
            break;
        bridge->_core.toastTimerFired();
        return 0;
    case WM_MOUSEMOVE:
        // Client coordinates, the same system the toast layout uses. These macros keep the sign,
        // which LOWORD and HIWORD would lose.
        bridge->_core.toastPointerMoved(GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam));
        return 0;
    case WM_MOUSELEAVE:
        bridge->_core.toastPointerLeft();
        return 0;
    case WM_LBUTTONUP:
        bridge->_core.toastClicked(GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam));
        return 0;
    default:
        break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// Draws the card into a memory bitmap and copies it to the window in one step, so no half-finished
// state is seen. Later parts cover earlier ones: background, outline, accent bar, texts, close
// box.
void DesktopBridge::PaintToast(HWND window)
{
    PAINTSTRUCT ps;
    HDC target = BeginPaint(window, &ps);
    RECT client{};
    GetClientRect(window, &client);
    const int w = client.right;
    const int h = client.bottom;
    if (w <= 0 || h <= 0) {
        // Even with nothing to draw, BeginPaint and EndPaint must be paired; they also mark the
        // area as painted, without which WM_PAINT would come again and again.
        EndPaint(window, &ps);
        return;
    }
    // Asking the core for the layout also makes it the one used for hit tests, so clicks match
    // what was last painted.
    const qel::host::ToastLayout& l = _core.layoutToastPaint(w, h);
    HDC dc = CreateCompatibleDC(target);
    {
        // Made compatible with `target`, not `dc`: a new memory context holds a monochrome bitmap,
        // and the card would lose its colours. The scope ends the selection and deletes the bitmap
        // before DeleteDC.
        Owned<HBITMAP> bitmap(CreateCompatibleBitmap(target, w, h));
        Selected b(dc, bitmap.get());
        {
            Owned<HBRUSH> fill(CreateSolidBrush(colour::background));
            FillRect(dc, &client, fill.get());
        }
        {
            Owned<HPEN> pen(CreatePen(PS_SOLID, l.penWidth, colour::outline));
            Selected p(dc, pen.get());
            // The null brush leaves the inside of the outline untouched; the default brush would
            // fill the card white.
            Selected nb(dc, GetStockObject(NULL_BRUSH));
            RoundRect(dc, l.outline);
        }
        {
            Owned<HPEN> pen(CreatePen(PS_SOLID, 1, colour::accent));
            Owned<HBRUSH> fill(CreateSolidBrush(colour::accent));
            Selected p(dc, pen.get());
            Selected f(dc, fill.get());
            RoundRect(dc, l.accentBar);
        }
        // Without this each text would be drawn on a filled box in the context's background
        // colour.
        SetBkMode(dc, TRANSPARENT);
        const auto& toast = _core.toast();
        Owned<HFONT> headerFont(ToastFont(l.headerFont, 700));
        Owned<HFONT> titleFont(ToastFont(l.titleFont, 600));
        Owned<HFONT> bodyFont(ToastFont(l.bodyFont, 400));
        DrawToastText(dc, L"QEL", l.header, headerFont.get(), colour::header,
                      DT_SINGLELINE);
        DrawToastText(dc, Utf8ToWide(toast.title), l.title, titleFont.get(),
                      colour::title, DT_SINGLELINE | DT_END_ELLIPSIS);
        DrawToastText(dc, Utf8ToWide(toast.body), l.body, bodyFont.get(),
                      colour::body, DT_WORDBREAK | DT_END_ELLIPSIS);
        const bool hot = _core.closeBoxHot();
        // The highlight goes in before the cross, which would otherwise be covered by its fill.
        if (hot) {
            Owned<HPEN> pen(CreatePen(PS_SOLID, 1, colour::accent));
            Owned<HBRUSH> fill(CreateSolidBrush(colour::highlight));
            Selected p(dc, pen.get());
            Selected f(dc, fill.get());
            RoundRect(dc, qel::host::RoundRegion{l.closeBox, l.closeBoxEllipse});
        }
        DrawToastText(dc, L"\u00D7", l.closeBox, titleFont.get(),
                      hot ? colour::title : colour::closeMark, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        BitBlt(target, 0, 0, w, h, dc, 0, 0, SRCCOPY);
    }
    DeleteDC(dc);
    EndPaint(window, &ps);
}
