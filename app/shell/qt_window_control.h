#pragma once

#include "desktop/window_control.h"

#include <QPointer>
#include <QWidget>

namespace qel {

// The window-control facility over the real top-level widget.
class QtWindowControl : public WindowControl {
public:
    explicit QtWindowControl(QWidget* window) : _window(window) {}

    void show() override;
    void hide() override;
    void focus() override;
    void minimize() override;
    void restore() override;
    void maximize() override;
    void unmaximize() override;
    void destroy() override;
    void setSkipTaskbar(bool skip) override;
    QCoro::Task<> withdraw(std::chrono::milliseconds limit) override;
    bool isVisible() const override;
    bool isMinimized() const override;
    bool isMaximized() const override;
    QRect bounds() const override;
    void setBounds(const QRect& bounds) override;
    QRect screenArea() const override;
    void setMinimumSize(const QSize& size) override;
    void setResizable(bool resizable) override;
    void setAlwaysOnTop(bool onTop) override;
    void setRoundedShape(bool rounded) override;

    bool resizable() const { return _resizable; }

    // The corner radius of the floating island's clip, as the host cuts it.
    static constexpr int kIslandCornerRadius = 18;
    // Set on the window when destroy() closes it.
    static constexpr const char* kClosingProperty = "qelClosing";
    // Clips `window` to its rounded shape while it has one; called again when its size changes.
    static void applyShape(QWidget* window);

private:
    void setFlag(Qt::WindowType flag, bool on);
    QPointer<QWidget> _window;
    bool _resizable = true;
};

}  // namespace qel
