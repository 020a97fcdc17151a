#pragma once

#include "engine.h"
#include "win32_window.h"

#include <memory>

class DesktopBridge;

// The main window: hosts the engine's view and the desktop bridge, and shows itself once the
// engine has drawn its first frame.
class ViewHostWindow : public Win32Window {
public:
    explicit ViewHostWindow(EngineProject project);
    ~ViewHostWindow() override;

protected:
    LRESULT HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) override;
    bool OnWindowCreated() override;
    void OnWindowDestroyed() override;

private:
    EngineProject _project;
    std::unique_ptr<ViewController> _viewController;
    std::unique_ptr<DesktopBridge> _bridge;
};
