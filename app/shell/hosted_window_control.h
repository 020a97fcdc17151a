#pragma once

#include "desktop/window_control.h"
#include "method_codec.h"

#include <QPointer>
#include <QRect>
#include <QWidget>

#include <optional>

namespace qel {

class HostLink;

// The window-control facility while the application runs inside a native host: the window is
// the host's top-level window, so every operation goes to the host on "qel/desktop", and the
// embedded view only follows the host's client area. Nothing here touches the view's native
// window, whose re-creation would drop the one the host embedded.
//
// The reads take the answer the host gives while the call is made (the Windows host answers
// before its handler returns); a host that answers later, or not at all, leaves what was last
// known. Commands do not wait for their answers.
class HostedWindowControl : public WindowControl {
public:
    HostedWindowControl(HostLink& host, QWidget* view) : _host(host), _view(view) {}

    void show() override;
    void hide() override;
    void focus() override;
    void minimize() override;
    void restore() override;
    void maximize() override;
    void unmaximize() override;
    void destroy() override;
    void setSkipTaskbar(bool skip) override;
    bool isVisible() const override;
    bool isMinimized() const override;
    bool isMaximized() const override;
    QRect bounds() const override;
    void setBounds(const QRect& bounds) override;
    QRect screenArea() const override;
    void setMinimumSize(const QSize& size) override;
    void setResizable(bool resizable) override;
    void setAlwaysOnTop(bool onTop) override;
    // The host refused to shape its window: the view clips itself, which changes no native window.
    void setRoundedShape(bool rounded) override;

private:
    struct State {
        bool visible = true;
        bool minimized = false;
        bool maximized = false;
        QRect bounds;
        QRect workArea{0, 0, 1280, 750};
    };

    void call(const char* method, channel::Value argument = {});
    std::optional<channel::Value> answerNow(const char* method) const;
    const State& state() const;

    HostLink& _host;
    QPointer<QWidget> _view;
    mutable State _state;
};

}  // namespace qel
