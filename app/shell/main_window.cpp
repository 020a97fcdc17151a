/*
 * Runs the top-level window: its start geometry, its close requests, resizing from the edges and,
 * on X11, the loss of its native window. Mouse events are watched through a filter on the whole
 * application, because child widgets cover the window and receive them first. eventFilter() asks
 * edgesAt() which edges the pointer is on, sets the cursor, and turns a press followed by a drag
 * into a system resize. The close and destroyed handlers run as queued calls, after the event that
 * caused them.
 */
#include "shell/main_window.h"

#include "shell/messenger_app.h"
#include "shell/qt_window_control.h"
#include "widgets/system_move_resize.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>

#include <utility>

#ifdef Q_OS_LINUX
#include <xcb/xcb.h>
#endif

namespace qel {

MainWindow::MainWindow(QWidget* parent) : QWidget(parent), _control(new QtWindowControl(this))
{
    setWindowFlag(Qt::FramelessWindowHint);
    setWindowTitle(QString());
    setObjectName(QStringLiteral("QelMainWindow"));
    setAutoFillBackground(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    setMouseTracking(true);
    // Read by edgesAt(): while it is false or unset, no edge reacts.
    setProperty("qelResizable", true);
    qApp->installEventFilter(this);
    qApp->installNativeEventFilter(this);
}

MainWindow::~MainWindow()
{
    // Both filters go first, while this is still a complete MainWindow, so no event reaches it
    // during the rest of the destruction.
    qApp->removeNativeEventFilter(this);
    qApp->removeEventFilter(this);
    delete _control;
}

void MainWindow::applyStartGeometry()
{
    if (isFullScreen() || isMaximized() || isMinimized())
        showNormal();
    setMinimumSize(960, 600);
    QRect r(0, 0, 1280, 750);
    const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    // Centred in the area left free by panels: with 1920 x 1040 available at 0,0 the window lands
    // at 320,145. Without a screen it stays at 0,0.
    if (s)
        r.moveCenter(s->availableGeometry().center());
    setGeometry(r);
    _control->setSkipTaskbar(false);
}

void MainWindow::mount(MessengerApp* app)
{
    _app = app;
    layout()->addWidget(app);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    if (_onCloseRequest && !property(QtWindowControl::kClosingProperty).toBool()) {
        event->ignore();
        // After this event: the policy may close the window, which it cannot from inside its close.
        QMetaObject::invokeMethod(this, [this] { _onCloseRequest(); }, Qt::QueuedConnection);
        return;
    }
    QWidget::closeEvent(event);
}

void MainWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    QtWindowControl::applyShape(this);
}

bool MainWindow::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
#ifdef Q_OS_LINUX
    if (!_onDestroyedOutside || eventType != "xcb_generic_event_t")
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit only marks events sent by another client, so it is masked off before the type is
    // compared.
    if ((event->response_type & 0x7f) != XCB_DESTROY_NOTIFY)
        return false;
    // Qt replaces the native window on some flag changes: the news of the old one's end comes
    // after the new one is there, so only the window the widget has now counts.
    const QWindow* handle = windowHandle();
    const auto* destroyed = reinterpret_cast<const xcb_destroy_notify_event_t*>(event);
    // handle->handle() is checked first because winId() would create a native window where none
    // exists. The exchange empties the handler, so it runs once however many notices follow.
    if (handle && handle->handle() && destroyed->window == handle->winId())
        QMetaObject::invokeMethod(this, std::exchange(_onDestroyedOutside, {}), Qt::QueuedConnection);
#else
    Q_UNUSED(eventType)
    Q_UNUSED(message)
#endif
    return false;
}

// Two edges together mean a corner. In a 1280 x 750 window with a margin of 6, x from 0 to 5 is
// left and x from 1274 is right, so 3,747 gives left and bottom.
Qt::Edges MainWindow::edgesAt(const QPoint& pos) const
{
    Qt::Edges edges;
    if (isMaximized() || isFullScreen() || !property("qelResizable").value<bool>())
        return edges;
    if (pos.x() < kResizeMargin)
        edges |= Qt::LeftEdge;
    if (pos.x() >= width() - kResizeMargin)
        edges |= Qt::RightEdge;
    if (pos.y() < kResizeMargin)
        edges |= Qt::TopEdge;
    if (pos.y() >= height() - kResizeMargin)
        edges |= Qt::BottomEdge;
    return edges;
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    const auto type = event->type();
    if (type != QEvent::MouseMove && type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease
        && type != QEvent::Leave)
        return QWidget::eventFilter(watched, event);
    auto* w = qobject_cast<QWidget*>(watched);
    // Qt also passes mouse events through the filter for the native QWindow, which is no QWidget;
    // those, and events of other top-level windows such as dialogs, go on untouched.
    if (!w || w->window() != this)
        return QWidget::eventFilter(watched, event);
    if (type == QEvent::Leave) {
        return QWidget::eventFilter(watched, event);
    }
    auto* me = static_cast<QMouseEvent*>(event);
    // The event's local position belongs to the watched child, so the global one is mapped to this
    // window.
    const QPoint pos = mapFromGlobal(me->globalPosition().toPoint());
    const Qt::Edges edges = edgesAt(pos);
    if (type == QEvent::MouseMove && !(me->buttons() & Qt::LeftButton)) {
        // A move without the left button means that a remembered press is over, even if its
        // release was never seen here.
        _resizeEdges = {};
        if (edges) {
            const bool diagonalA = edges == (Qt::LeftEdge | Qt::TopEdge) || edges == (Qt::RightEdge | Qt::BottomEdge);
            const bool diagonalB = edges == (Qt::RightEdge | Qt::TopEdge) || edges == (Qt::LeftEdge | Qt::BottomEdge);
            const Qt::CursorShape shape = diagonalA ? Qt::SizeFDiagCursor
                                          : diagonalB ? Qt::SizeBDiagCursor
                                          : (edges & (Qt::LeftEdge | Qt::RightEdge)) ? Qt::SizeHorCursor
                                                                                      : Qt::SizeVerCursor;
            // Override cursors form a stack. One is pushed on entering the edge and then changed
            // in place, so the single restore on leaving brings the normal cursor back.
            if (!_cursorSet)
                QApplication::setOverrideCursor(shape);
            else
                QApplication::changeOverrideCursor(shape);
            _cursorSet = true;
        } else if (_cursorSet) {
            QApplication::restoreOverrideCursor();
            _cursorSet = false;
        }
    } else if (type == QEvent::MouseButtonPress && me->button() == Qt::LeftButton && edges) {
        // The resize starts once the pointer is dragged with the button held. Started on the
        // press, it reached the window manager after a quick click's release, and the window
        // manager kept resizing after the pointer, button up, until the next click.
        _resizeEdges = edges;
        _resizePressAt = me->globalPosition().toPoint();
        // Swallowed, so that a control lying under the edge is not clicked; the matching release
        // is swallowed below for the same reason.
        return true;
    } else if (type == QEvent::MouseMove && _resizeEdges) {
        // With a start distance of 10, a move by 4,5 (sum 9) still waits and one by 6,4 (sum 10)
        // starts the resize.
        if ((me->globalPosition().toPoint() - _resizePressAt).manhattanLength() < QApplication::startDragDistance())
            return true;
        // Cleared before the system takes over, so further moves cannot start a second resize.
        const Qt::Edges pressed = std::exchange(_resizeEdges, {});
        startSystemMoveResize(this, _resizePressAt, pressed);
        return true;
    } else if (type == QEvent::MouseButtonRelease && _resizeEdges) {
        _resizeEdges = {};
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace qel
