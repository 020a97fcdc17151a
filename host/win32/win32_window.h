#pragma once

#include <windows.h>

#include <string>

// A top-level window whose messages go to the virtual HandleMessage of its object; one child
// view fills its client area.
class Win32Window {
public:
    struct Point {
        int x;
        int y;
    };
    struct Size {
        int width;
        int height;
    };

    Win32Window();
    virtual ~Win32Window();
    Win32Window(const Win32Window&) = delete;
    Win32Window& operator=(const Win32Window&) = delete;

    // Creates the window hidden, scaled to the DPI of the monitor at `origin` (logical units),
    // and returns what OnWindowCreated returns.
    bool Create(const std::wstring& title, Point origin, Size size);
    void Show();
    void Destroy();
    void AttachChildView(HWND view);
    void SetQuitWhenClosed(bool quit) { _quitWhenClosed = quit; }
    HWND GetHandle() const { return _windowHandle; }

protected:
    virtual LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    virtual bool OnWindowCreated() { return true; }
    virtual void OnWindowDestroyed() {}

    RECT ClientArea() const;

private:
    static LRESULT CALLBACK StaticWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    static void ApplySystemTheme(HWND window);

    bool _quitWhenClosed = false;
    HWND _windowHandle = nullptr;
    HWND _childView = nullptr;
};
