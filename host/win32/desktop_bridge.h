#pragma once

// The host end of "qel/desktop" on the real system: the tray icon and its menu, the main
// window's styles and region, and the toast pop-up. What to do is decided by BridgeCore.

#include "bridge_core.h"
#include "engine.h"

#include <windows.h>

#include <optional>

class DesktopBridge final : private qel::host::BridgeSystem {
public:
    // Opens the channel on `messenger` (none: the host acts alone) and adds the tray icon.
    DesktopBridge(HWND mainWindow, const EngineApi& api, QelMessenger* messenger);
    ~DesktopBridge() override;
    DesktopBridge(const DesktopBridge&) = delete;
    DesktopBridge& operator=(const DesktopBridge&) = delete;

    // Sees every main-window message first: a result when the bridge answered it.
    std::optional<LRESULT> HandleWindowMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

private:
    static void OnChannelMessage(const char* channel, const uint8_t* data, size_t size, QelReply* reply, void* self);
    static LRESULT CALLBACK ToastWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    void PaintToast(HWND window);
    bool EnsureToastWindow();

    // BridgeSystem
    qel::host::WindowFacts mainWindow() override;
    bool addTrayIcon() override;
    bool modifyTrayIcon() override;
    void deleteTrayIcon() override;
    int trackTrayMenu() override;
    void setTaskbarButton(bool shown) override;
    void showWindow(qel::host::Show how) override;
    void bringToFront() override;
    void setIslandFrame(bool on) override;
    std::optional<qel::host::WindowFrame> windowFrame() override;
    void setWindowRegion(const qel::host::RoundRegion& region) override;
    void placeWindow(qel::host::Rect outer) override;
    void setTopmost(bool on) override;
    void setResizableFrame(bool on) override;
    void postClose() override;
    void postQuit() override;
    void sendEvent(const qel::channel::Bytes& call) override;
    qel::host::ToastSpot toastSpot() override;
    bool presentToast(qel::host::Rect frame, const qel::host::ToastLayout& layout) override;
    void hideToast() override;
    void trackToastLeave() override;
    void invalidateToast(qel::host::Rect area) override;

    HWND _mainWindow;
    HWND _toastWindow = nullptr;
    const EngineApi& _api;
    QelMessenger* _messenger;
    UINT _taskbarCreatedMessage = 0;
    qel::host::BridgeCore _core;
};
