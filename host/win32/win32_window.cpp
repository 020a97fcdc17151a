/*
 * Implements a top-level window whose messages reach a C++ object through a pointer stored in the
 * window's user data. Creation registers a shared window class on first use, scales the requested
 * bounds to the monitor, and hands over to a virtual hook that can fill the window. An attached
 * child view follows the client area and takes the focus. The class is unregistered when the last
 * object goes.
 */
#include "win32_window.h"

#include "dwm_values.h"
#include "geometry.h"
#include "monitor.h"
#include "resource.h"

#include <dwmapi.h>

namespace {

constexpr wchar_t kWindowClass[] = L"APP_RUNNER_WIN32_WINDOW";

// Counts objects, not open windows: an object without a window still keeps the class registered.
int liveWindows = 0;
bool classRegistered = false;

void EnableNonClientScaling(HWND window)
{
    HMODULE user32 = LoadLibraryW(L"User32.dll");
    if (!user32)
        return;
    using Fn = BOOL(WINAPI*)(HWND);
    // Looked up at run time, so a system without this function simply skips the scaling.
    if (auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(user32, "EnableNonClientDpiScaling"))))
        fn(window);
    FreeLibrary(user32);
}

}  // namespace

Win32Window::Win32Window()
{
    ++liveWindows;
}

Win32Window::~Win32Window()
{
    // The count drops first so that Destroy sees zero for the last object and unregisters the
    // class.
    --liveWindows;
    Destroy();
}

bool Win32Window::Create(const std::wstring& title, Point origin, Size size)
{
    // Recreating closes the previous window first. This object is still counted, so the class
    // survives.
    Destroy();
    if (!classRegistered) {
        WNDCLASSW wc{};
        wc.style = CS_HREDRAW | CS_VREDRAW;
        wc.lpfnWndProc = StaticWindowProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        wc.hIcon = LoadIconW(wc.hInstance, MAKEINTRESOURCEW(IDI_APP_ICON));
        wc.lpszClassName = kWindowClass;
        RegisterClassW(&wc);
        classRegistered = true;
    }
    // The nearest monitor is used, so an origin outside every screen still yields one.
    const double scale =
        qel::host::scaleForDpi(MonitorDpi(MonitorFromPoint(POINT{origin.x, origin.y}, MONITOR_DEFAULTTONEAREST)));
    const qel::host::Rect r = qel::host::mainWindowRect({origin.x, origin.y}, size.width, size.height, scale);
    // Passing this object as the creation parameter lets WM_NCCREATE link it to the window before
    // this call returns.
    HWND window = CreateWindowExW(0, kWindowClass, title.c_str(), WS_OVERLAPPEDWINDOW, r.left, r.top, r.width(),
                                  r.height(), nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (!window)
        return false;
    ApplySystemTheme(window);
    return OnWindowCreated();
}

void Win32Window::Show()
{
    if (_windowHandle)
        ShowWindow(_windowHandle, SW_SHOWNORMAL);
}

void Win32Window::Destroy()
{
    OnWindowDestroyed();
    if (_windowHandle) {
        HWND window = _windowHandle;
        // DestroyWindow sends WM_DESTROY before it returns, which runs OnWindowDestroyed a second
        // time, so overrides must tolerate repeated calls. Clearing the member first means that
        // hook already sees no window.
        _windowHandle = nullptr;
        DestroyWindow(window);
    }
    if (liveWindows == 0 && classRegistered) {
        UnregisterClassW(kWindowClass, GetModuleHandleW(nullptr));
        classRegistered = false;
    }
}

RECT Win32Window::ClientArea() const
{
    RECT r{};
    GetClientRect(_windowHandle, &r);
    return r;
}

void Win32Window::AttachChildView(HWND view)
{
    // Remembered so that later size and activation messages reach the view; the fit below covers
    // the size the window already has.
    _childView = view;
    SetParent(view, _windowHandle);
    const RECT r = ClientArea();
    MoveWindow(view, r.left, r.top, r.right - r.left, r.bottom - r.top, TRUE);
    SetFocus(view);
}

LRESULT CALLBACK Win32Window::StaticWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    // Messages that arrive before this one find no stored pointer and get default handling.
    // Non-client scaling has to be enabled during this message.
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        auto* self = static_cast<Win32Window*>(create->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        EnableNonClientScaling(window);
        self->_windowHandle = window;
        return DefWindowProcW(window, message, wparam, lparam);
    }
    if (auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, GWLP_USERDATA)))
        return self->HandleMessage(window, message, wparam, lparam);
    return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT Win32Window::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    case WM_DESTROY:
        // Reached also when the user closes the window, so the handle is cleared here and a later
        // Destroy does not use it.
        _windowHandle = nullptr;
        OnWindowDestroyed();
        if (_quitWhenClosed)
            PostQuitMessage(0);
        return 0;
    case WM_SIZE:
        if (_childView) {
            RECT r{};
            GetClientRect(window, &r);
            MoveWindow(_childView, r.left, r.top, r.right - r.left, r.bottom - r.top, TRUE);
        }
        return 0;
    case WM_ACTIVATE:
        if (_childView)
            SetFocus(_childView);
        return 0;
    case WM_DPICHANGED: {
        // The system suggests a rectangle for the new DPI; taking it resizes the window, and
        // WM_SIZE then refits the child view.
        const auto* r = reinterpret_cast<const RECT*>(lparam);
        SetWindowPos(window, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_DWMCOLORIZATIONCOLORCHANGED:
        ApplySystemTheme(window);
        return 0;
    default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

void Win32Window::ApplySystemTheme(HWND window)
{
    DWORD light = 1;
    DWORD size = sizeof light;
    // If the value is absent or not a DWORD, the window's current theme attribute is left alone.
    if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                     L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size) != ERROR_SUCCESS)
        return;
    // The setting says whether apps are light, so it is inverted: 0 turns the dark frame on, 1
    // turns it off.
    const BOOL dark = light == 0 ? TRUE : FALSE;
    DwmSetWindowAttribute(window, dwm::kUseImmersiveDarkMode, &dark, sizeof dark);
}
