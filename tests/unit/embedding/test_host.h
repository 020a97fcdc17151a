#pragma once

// The Windows host's side of the embedding on Linux: its real rules (BridgeCore, the same code
// QEL.exe runs) over a window of the test's own instead of the system's, driving the real
// engine with exactly the calls of host/win32 in their order. Window messages are numbered as
// the system numbers them; only the few the test sends are named here.

#include "bridge_core.h"
#include "method_codec.h"
#include "qel_embedding.h"

#include <QStringList>

#include <cstdint>
#include <optional>
#include <string>

namespace qel::test {

namespace message {
constexpr std::uint32_t size = 0x0005;
constexpr std::uint32_t activate = 0x0006;
constexpr std::uint32_t close = 0x0010;
constexpr std::uint32_t fontChange = 0x001D;
constexpr std::uint32_t sysCommand = 0x0112;
constexpr std::uint32_t trayCallback = 0x8000 + 101;
constexpr std::uint32_t leftButtonUp = 0x0202;
constexpr std::uintptr_t minimizeCommand = 0xF020;
}  // namespace message

// The host's main window as the bridge sees it, with a log of what was done to it and of the
// channel calls the application made, in order.
class TestHost : private host::BridgeSystem {
public:
    QStringList log;
    host::WindowFacts facts{true, false, false, true, true};
    bool topmost = false;
    bool resizable = true;
    // The outer rectangle and the client area on the screen; the frame around the client area
    // stays as it is when the window moves.
    host::WindowFrame frame{host::Rect{10, 10, 1290, 730}, host::Rect{18, 41, 1282, 722}, 96};
    host::ToastSpot spot{host::Rect{0, 0, 1920, 1040}, 96};
    int frames = 0;

    // ViewController::Create: the engine is made and started and its view asked for at once.
    bool createEngine(const QelProject& project, int width, int height)
    {
        _engine = qel_engine_create(&project);
        if (!_engine)
            return false;
        _view = qel_engine_start(_engine, width, height) ? qel_engine_view_window(_engine) : 0;
        return _view != 0;
    }
    // The rest of ViewHostWindow::OnWindowCreated, with no loop run in between: the bridge opens
    // the channel and adds the tray icon, the view is embedded, and the window shows itself after
    // the first frame.
    void embedView()
    {
        _messenger = qel_engine_messenger(_engine);
        qel_messenger_set_handler(_messenger, "qel/desktop", &TestHost::onChannelMessage, this);
        _core.start();
        log << QStringLiteral("attach view");
        qel_engine_on_next_frame(_engine, &TestHost::onFrame, this);
        qel_engine_schedule_frame(_engine);
    }
    // ViewHostWindow::OnWindowDestroyed: the bridge goes first, then the engine.
    void destroy()
    {
        if (_messenger)
            qel_messenger_set_handler(_messenger, "qel/desktop", nullptr, nullptr);
        _core.stop();
        _messenger = nullptr;
        qel_engine_destroy(_engine);
        _engine = nullptr;
    }

    QelEngine* engine() const { return _engine; }
    std::uintptr_t view() const { return _view; }
    host::BridgeCore& core() { return _core; }

    // ViewHostWindow::HandleMessage: the bridge first, then the engine, then the font reload.
    // True when the bridge or the engine answered.
    bool windowMessage(std::uint32_t id, std::uintptr_t wparam = 0, std::intptr_t lparam = 0)
    {
        if (const auto event = windowEvent(id, wparam, lparam);
            event && _core.handleWindowEvent(*event) == host::Disposition::answered)
            return true;
        std::intptr_t result = 0;
        if (qel_engine_handle_window_message(_engine, kMainWindow, id, wparam, lparam, &result))
            return true;
        if (id == message::fontChange)
            qel_engine_reload_system_fonts(_engine);
        return false;
    }

    // The channel calls of the log (what reached the host), in order.
    QStringList calls() const
    {
        QStringList out;
        for (const QString& line : log)
            if (line.startsWith(QLatin1String("call ")))
                out << line.mid(5);
        return out;
    }
    QStringList take()
    {
        QStringList out = log;
        log.clear();
        return out;
    }

private:
    static constexpr std::uintptr_t kMainWindow = 0x10010;

    static void onChannelMessage(const char*, const std::uint8_t* data, std::size_t size, QelReply* reply, void* self)
    {
        auto* host = static_cast<TestHost*>(self);
        host->log << QStringLiteral("call ") + describeCall(data, size);
        const channel::Bytes answer = host->_core.handleCall(data, size);
        qel_reply_send(reply, answer.data(), answer.size());
    }
    static void onFrame(void* self)
    {
        auto* host = static_cast<TestHost*>(self);
        ++host->frames;
        host->facts.visible = true;  // Win32Window::Show
    }
    static QString describeValue(const channel::Value& v)
    {
        if (const auto b = v.asBool())
            return *b ? QStringLiteral("true") : QStringLiteral("false");
        if (const auto i = v.asInt())
            return QString::number(*i);
        if (const auto s = v.asString())
            return QString::fromStdString(*s);
        if (const auto* m = v.asMap()) {
            QStringList parts;
            for (const auto& [k, e] : *m)
                parts << QString::fromStdString(k) + QLatin1Char('=') + describeValue(e);
            return parts.join(QLatin1Char(','));
        }
        return {};
    }
    static QString describeCall(const std::uint8_t* data, std::size_t size)
    {
        const auto call = channel::decodeMethodCall(data, size);
        if (!call.ok())
            return QStringLiteral("<malformed>");
        const QString argument = describeValue(call.value->argument);
        return QString::fromStdString(call.value->method) + (argument.isEmpty() ? QString() : QLatin1Char(' ') + argument);
    }

    std::optional<host::WindowEvent> windowEvent(std::uint32_t id, std::uintptr_t wparam, std::intptr_t lparam) const
    {
        using Kind = host::WindowEvent::Kind;
        host::WindowEvent e;
        switch (id) {
        case message::size:
            e.kind = Kind::size;
            e.minimized = wparam == 1;
            return e;
        case message::close:
            e.kind = Kind::close;
            return e;
        case message::sysCommand:
            e.kind = Kind::systemCommand;
            e.minimizeCommand = (wparam & 0xFFF0) == message::minimizeCommand;
            return e;
        case message::trayCallback:
            e.kind = Kind::tray;
            e.mouse = (lparam & 0xFFFF) == message::leftButtonUp ? host::TrayMouse::leftUp : host::TrayMouse::other;
            return e;
        default:
            return std::nullopt;
        }
    }

    // BridgeSystem: the effects on the window, logged and kept.
    host::WindowFacts mainWindow() override { return facts; }
    bool addTrayIcon() override
    {
        log << QStringLiteral("tray add");
        return true;
    }
    bool modifyTrayIcon() override { return true; }
    void deleteTrayIcon() override { log << QStringLiteral("tray delete"); }
    int trackTrayMenu() override { return 0; }
    void setTaskbarButton(bool shown) override
    {
        facts.taskbarButton = shown;
        log << (shown ? QStringLiteral("taskbar button") : QStringLiteral("no taskbar button"));
    }
    void showWindow(host::Show how) override
    {
        using host::Show;
        static const char* names[] = {"hide", "show", "restore", "show no-activate", "show minimised no-activate",
                                      "minimise", "maximise"};
        log << QString::fromLatin1(names[int(how)]);
        facts.visible = how != Show::hide;
        facts.minimized = how == Show::minimize || how == Show::minimizedNoActivate;
        if (how == Show::maximize)
            facts.maximized = true;
        else if (how == Show::restore)
            facts.maximized = false;
    }
    void bringToFront() override { log << QStringLiteral("front"); }
    void setIslandFrame(bool on) override { log << (on ? QStringLiteral("island frame") : QStringLiteral("normal frame")); }
    std::optional<host::WindowFrame> windowFrame() override { return frame; }
    void setWindowRegion(const host::RoundRegion& r) override
    {
        log << QStringLiteral("region %1x%2").arg(r.box.width() - 1).arg(r.box.height() - 1);
    }
    void placeWindow(host::Rect outer) override
    {
        const int dx = outer.left - frame.window.left, dy = outer.top - frame.window.top;
        const int dw = outer.width() - frame.window.width(), dh = outer.height() - frame.window.height();
        frame.window = outer;
        frame.clientOnScreen = host::Rect{frame.clientOnScreen.left + dx, frame.clientOnScreen.top + dy,
                                          frame.clientOnScreen.right + dx + dw, frame.clientOnScreen.bottom + dy + dh};
        log << QStringLiteral("client %1,%2 %3x%4")
                   .arg(frame.clientOnScreen.left)
                   .arg(frame.clientOnScreen.top)
                   .arg(frame.clientOnScreen.width())
                   .arg(frame.clientOnScreen.height());
    }
    void setTopmost(bool on) override
    {
        topmost = on;
        log << (on ? QStringLiteral("topmost") : QStringLiteral("not topmost"));
    }
    void setResizableFrame(bool on) override
    {
        resizable = on;
        log << (on ? QStringLiteral("resizable frame") : QStringLiteral("fixed frame"));
    }
    void postClose() override { log << QStringLiteral("post close"); }
    void postQuit() override { log << QStringLiteral("post quit"); }
    void sendEvent(const channel::Bytes& call) override
    {
        qel_messenger_send(_messenger, "qel/desktop", call.data(), call.size(), nullptr, nullptr);
    }
    host::ToastSpot toastSpot() override { return spot; }
    bool presentToast(host::Rect, const host::ToastLayout&) override { return true; }
    void hideToast() override {}
    void trackToastLeave() override {}
    void invalidateToast(host::Rect) override {}

    QelEngine* _engine = nullptr;
    QelMessenger* _messenger = nullptr;
    std::uintptr_t _view = 0;
    host::BridgeCore _core{*this, true};
};

}  // namespace qel::test
