/*
 * Drives a top-level widget through the window-control interface and does nothing, or returns
 * empty values, once that widget is gone. Most calls go straight to the widget; changing a window
 * flag also shows the window again if it was visible. Withdrawing on X11 is the exception: it
 * hides the window and then waits, up to a limit, for the window manager to let go of it, by
 * watching native events. The rounded shape is kept as a property on the widget, so the mask can
 * be cut anew from the widget alone.
 */
#include "shell/qt_window_control.h"

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QPainterPath>
#include <QPointer>
#include <QRegion>
#include <QScreen>
#include <QWindow>

#include <QCoro/QCoroSignal>

#include <cstdlib>
#include <cstring>
#include <memory>

#ifdef Q_OS_LINUX
#include <xcb/xcb.h>
#endif

namespace qel {

namespace {

#ifdef Q_OS_LINUX
// Watches one X window until the window manager has taken in its withdrawal: it removes or
// resets WM_STATE then (ICCCM), or the window is gone.
class WithdrawalWatch : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    // Has to be constructed before the window is hidden, so that the filter is in place when the
    // events arrive. If the atom cannot be had, managed() is false and nobody waits.
    WithdrawalWatch(xcb_connection_t* connection, xcb_window_t window) : _connection(connection), _window(window)
    {
        constexpr const char* kName = "WM_STATE";
        const auto cookie = xcb_intern_atom(connection, 0, std::uint16_t(std::strlen(kName)), kName);
        const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
            xcb_intern_atom_reply(connection, cookie, nullptr), &std::free);
        _wmState = atom ? atom->atom : xcb_atom_t(XCB_ATOM_NONE);
        qApp->installNativeEventFilter(this);
    }
    ~WithdrawalWatch() override { qApp->removeNativeEventFilter(this); }

    // Whether the window manager holds the window as shown or iconic: only then is there a
    // withdrawal of its to wait for.
    bool managed() const
    {
        if (_wmState == XCB_ATOM_NONE)
            return false;
        // Asks for one 32-bit unit from offset 0, which is the state field at the start of
        // WM_STATE.
        const auto cookie = xcb_get_property(_connection, 0, _window, _wmState, _wmState, 0, 1);
        const std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
            xcb_get_property_reply(_connection, cookie, nullptr), &std::free);
        // A window without the property answers with length 0, which counts as not managed.
        if (!reply || xcb_get_property_value_length(reply.get()) < 4)
            return false;
        return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get())) != kWithdrawnState;
    }
    bool done() const { return _done; }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        // After the first hit further events are ignored, so withdrawn() is emitted at most once.
        if (_done || eventType != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        // The top bit only tells that the event was sent by another client; it is masked off to
        // compare the type.
        const int type = event->response_type & 0x7f;
        bool over = false;
        if (type == XCB_DESTROY_NOTIFY) {
            over = reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window == _window;
        } else if (type == XCB_PROPERTY_NOTIFY) {
            const auto* changed = reinterpret_cast<const xcb_property_notify_event_t*>(event);
            // Deleting the property ends the wait at once. A new value is read back through
            // managed(): iconic keeps waiting, withdrawn (0) ends it.
            over = changed->window == _window && changed->atom == _wmState
                   && (changed->state == XCB_PROPERTY_DELETE || !managed());
        }
        if (over) {
            // Set before the signal, so whoever it wakes already finds done() true.
            _done = true;
            Q_EMIT withdrawn();
        }
        // The event is only observed; Qt goes on to handle it as usual.
        return false;
    }

Q_SIGNALS:
    void withdrawn();

private:
    static constexpr std::uint32_t kWithdrawnState = 0;
    xcb_connection_t* _connection;
    xcb_window_t _window;
    xcb_atom_t _wmState = XCB_ATOM_NONE;
    bool _done = false;
};
#endif

}  // namespace

void QtWindowControl::show()
{
    if (!_window)
        return;
    // show() alone would keep the minimized state, so a minimized window is brought back with
    // showNormal().
    if (_window->isMinimized())
        _window->showNormal();
    else
        _window->show();
}

void QtWindowControl::hide() { if (_window) _window->hide(); }

QCoro::Task<> QtWindowControl::withdraw(std::chrono::milliseconds limit)
{
    if (!_window)
        co_return;
#ifdef Q_OS_LINUX
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    const QWindow* handle = _window->windowHandle();
    if (x11 && handle && handle->handle() && _window->isVisible()) {
        // Mapped again before the window manager has taken in the unmap, the window can be read
        // as withdrawn by it after all: it has to be done with the window first.
        WithdrawalWatch watch(x11->connection(), xcb_window_t(handle->winId()));
        // Asked before hiding, because afterwards the window manager may already have reset the
        // state and there would seem to be nothing to wait for.
        const bool managed = watch.managed();
        _window->hide();
        // If the withdrawal was seen during hide(), the signal is already past and waiting for it
        // would use up the whole limit. When the limit runs out, the coroutine simply finishes.
        if (managed && !watch.done())
            co_await qCoro(&watch, &WithdrawalWatch::withdrawn, limit);
        co_return;
    }
#else
    Q_UNUSED(limit)
#endif
    _window->hide();
}

void QtWindowControl::focus()
{
    if (!_window)
        return;
    // raise() changes the stacking order and activateWindow() asks for the keyboard focus; neither
    // does the work of the other.
    _window->raise();
    _window->activateWindow();
}

void QtWindowControl::minimize() { if (_window) _window->showMinimized(); }

void QtWindowControl::restore()
{
    // The check matters: showNormal() would also undo a maximized state.
    if (_window && _window->isMinimized())
        _window->showNormal();
}

void QtWindowControl::maximize() { if (_window) _window->showMaximized(); }
void QtWindowControl::unmaximize() { if (_window) _window->showNormal(); }

void QtWindowControl::destroy()
{
    if (!_window)
        return;
    // This close is the program's own: the window goes instead of asking what closing means.
    _window->setProperty(kClosingProperty, true);
    // The close event is delivered inside this call, so the mark must be on the window beforehand.
    _window->close();
}

void QtWindowControl::setSkipTaskbar(bool skip)
{
    // X11 and Windows honour the tool-window hint as "no taskbar button"; elsewhere it is a no-op.
    setFlag(Qt::Tool, skip);
}

bool QtWindowControl::isVisible() const { return _window && _window->isVisible(); }
bool QtWindowControl::isMinimized() const { return _window && _window->isMinimized(); }
bool QtWindowControl::isMaximized() const { return _window && _window->isMaximized(); }
QRect QtWindowControl::bounds() const { return _window ? _window->geometry() : QRect(); }
void QtWindowControl::setBounds(const QRect& bounds) { if (_window) _window->setGeometry(bounds); }

QRect QtWindowControl::screenArea() const
{
    // The window's own screen is preferred, then the primary one; a fixed area stands in when
    // there is no screen at all.
    QScreen* s = _window && _window->screen() ? _window->screen() : QGuiApplication::primaryScreen();
    return s ? s->availableGeometry() : QRect(0, 0, 1280, 750);
}

void QtWindowControl::setMinimumSize(const QSize& size) { if (_window) _window->setMinimumSize(size); }

void QtWindowControl::setResizable(bool resizable)
{
    // Only records the wish, in the field and as a property on the window; no size limit changes
    // here.
    _resizable = resizable;
    if (_window)
        _window->setProperty("qelResizable", resizable);
}

void QtWindowControl::setAlwaysOnTop(bool onTop) { setFlag(Qt::WindowStaysOnTopHint, onTop); }

void QtWindowControl::setRoundedShape(bool rounded)
{
    if (!_window)
        return;
    _window->setProperty("qelRoundedShape", rounded);
    applyShape(_window);
}

void QtWindowControl::applyShape(QWidget* window)
{
    // A window that never had the property reads as false and gets its plain rectangle back.
    if (!window->property("qelRoundedShape").toBool()) {
        window->clearMask();
        return;
    }
    QPainterPath pill;
    pill.addRoundedRect(QRectF(window->rect()), kIslandCornerRadius, kIslandCornerRadius);
    // The mask is cut for the present size and does not follow a resize, hence the repeated calls.
    // A 300 by 80 window gets a 300 by 80 region with corners of radius 18.
    window->setMask(QRegion(pill.toFillPolygon().toPolygon()));
}

void QtWindowControl::setFlag(Qt::WindowType flag, bool on)
{
    // Setting a flag to the value it already has stops here, which spares the window being hidden
    // and made anew.
    if (!_window || _window->windowFlags().testFlag(flag) == on)
        return;
    // Read before the change, because setWindowFlag() hides the window; one that was hidden stays
    // hidden.
    const bool visible = _window->isVisible();
    _window->setWindowFlag(flag, on);  // re-creates the native window: show it again
    if (visible)
        _window->show();
}

}  // namespace qel

#include "qt_window_control.moc"
