#pragma once

#include <QRect>
#include <QSize>

#include <QCoro/QCoroTask>

#include <chrono>

namespace qel {

// The operations on the main window that the services need. The UI layer implements it over
// the real top-level widget; services never see the widget itself.
class WindowControl {
public:
    virtual ~WindowControl() = default;

    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void focus() = 0;
    virtual void minimize() = 0;
    virtual void restore() = 0;  // out of the minimised state
    virtual void maximize() = 0;
    virtual void unmaximize() = 0;
    virtual void destroy() = 0;
    virtual void setSkipTaskbar(bool skip) = 0;
    // Hides the window and ends once the window manager has let it go, after which the window
    // may be shown again with other flags (on X11 it has removed or reset WM_STATE), or after
    // `limit`. Where nothing confirms a hide (a host's window, no window manager), as hide().
    virtual QCoro::Task<> withdraw(std::chrono::milliseconds limit)
    {
        (void)limit;
        hide();
        co_return;
    }

    virtual bool isVisible() const = 0;
    virtual bool isMinimized() const = 0;
    virtual bool isMaximized() const = 0;

    virtual QRect bounds() const = 0;
    virtual void setBounds(const QRect& bounds) = 0;
    virtual QRect screenArea() const = 0;  // the available area of the window's screen
    virtual void setMinimumSize(const QSize& size) = 0;
    virtual void setResizable(bool resizable) = 0;
    virtual void setAlwaysOnTop(bool onTop) = 0;
    // Clips the window to a pill with rounded ends (the floating island) or takes the clip away.
    virtual void setRoundedShape(bool rounded) = 0;
};

}  // namespace qel
