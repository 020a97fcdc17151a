/*
 * Ties the engine and the desktop bridge to the life of the main window. Creation builds the
 * engine at the client size, then the bridge on its messenger, and teardown runs in reverse.
 * Messages pass from the bridge to the engine and then to the base window, stopping at the first
 * that answers.
 */
#include "view_host_window.h"

#include "desktop_bridge.h"

ViewHostWindow::ViewHostWindow(EngineProject project) : _project(std::move(project)) {}

ViewHostWindow::~ViewHostWindow()
{
    // The bridge goes before the engine, whose messenger it holds.
    _bridge.reset();
    _viewController.reset();
}

bool ViewHostWindow::OnWindowCreated()
{
    Win32Window::OnWindowCreated();
    const RECT client = ClientArea();
    // The bridge keeps a reference to the function table inside the old controller, so it must go
    // before that controller is replaced.
    _bridge.reset();
    _viewController = ViewController::Create(_project, client.right - client.left, client.bottom - client.top);
    if (!_viewController)
        return false;
    _bridge = std::make_unique<DesktopBridge>(GetHandle(), _viewController->api(), _viewController->messenger());
    AttachChildView(_viewController->view());
    // The callback is registered before the frame is requested, so that first frame cannot be
    // missed.
    _viewController->api().onNextFrame(
        _viewController->engine(), [](void* self) { static_cast<ViewHostWindow*>(self)->Show(); }, this);
    _viewController->ForceRedraw();
    return true;
}

void ViewHostWindow::OnWindowDestroyed()
{
    _bridge.reset();
    _viewController.reset();
    Win32Window::OnWindowDestroyed();
}

LRESULT ViewHostWindow::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (_bridge)
        if (const auto result = _bridge->HandleWindowMessage(window, message, wparam, lparam))
            return *result;
    if (_viewController) {
        intptr_t result = 0;
        if (_viewController->api().handleWindowMessage(_viewController->engine(), reinterpret_cast<uintptr_t>(window),
                                                       message, wparam, lparam, &result))
            return result;
        // The message still goes on to the base class after the fonts are reloaded.
        if (message == WM_FONTCHANGE)
            _viewController->api().reloadSystemFonts(_viewController->engine());
    }
    return Win32Window::HandleMessage(window, message, wparam, lparam);
}
