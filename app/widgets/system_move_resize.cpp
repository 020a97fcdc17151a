#include "widgets/system_move_resize.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

#ifdef Q_OS_LINUX
#include <QAbstractNativeEventFilter>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#endif

namespace qel {

namespace {

#ifdef Q_OS_LINUX
template<typename Reply>
using XReply = std::unique_ptr<Reply, decltype(&std::free)>;

constexpr std::uint32_t kMoveResizeCancel = 11;

// An XInput 2 pointer event, as far as it is read here (xcb puts `fullSequence` after the
// first 32 bytes).
struct XiDeviceEvent {
    std::uint8_t responseType;
    std::uint8_t extension;
    std::uint16_t sequence;
    std::uint32_t length;
    std::uint16_t eventType;
    std::uint16_t deviceId;
    std::uint32_t time;
    std::uint32_t detail;
    std::uint32_t root;
    std::uint32_t event;
    std::uint32_t child;
    std::uint32_t fullSequence;
    std::int32_t rootX;
    std::int32_t rootY;
    std::int32_t eventX;
    std::int32_t eventY;
    std::uint16_t buttonsLength;
    std::uint16_t valuatorsLength;
    std::uint16_t sourceId;
};
constexpr std::uint16_t kXiButtonPress = 4;
constexpr std::uint16_t kXiButtonRelease = 5;

// The last press or release of the left button that the X server sent the program as the
// pointer's, over which window. Qt's events come after all it read in one go, so this has to
// listen from the start: a busy program reads the press, the drag and the release at once.
class LeftButtonRecord : public QObject, public QAbstractNativeEventFilter {
public:
    explicit LeftButtonRecord(QObject* parent) : QObject(parent)
    {
        qApp->installNativeEventFilter(this);
        s_instance = this;
    }
    ~LeftButtonRecord() override
    {
        qApp->removeNativeEventFilter(this);
        if (s_instance == this)
            s_instance = nullptr;
    }
    static const LeftButtonRecord* instance() { return s_instance; }

    // Whether the left button's last news for `window` is its release.
    bool released(xcb_window_t window) const { return _window == window && _released; }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        if (eventType != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        const int type = event->response_type & 0x7f;
        if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
            const auto* button = reinterpret_cast<const xcb_button_press_event_t*>(event);
            if (button->detail == XCB_BUTTON_INDEX_1)
                note(button->event, type == XCB_BUTTON_RELEASE);
        } else if (type == XCB_GE_GENERIC) {
            const auto* device = reinterpret_cast<const XiDeviceEvent*>(event);
            // A master device's event has the physical device as its source; the physical
            // device's own copy comes even while the window manager holds the pointer.
            if ((device->eventType == kXiButtonPress || device->eventType == kXiButtonRelease) && isXinput(device->extension)
                && device->detail == XCB_BUTTON_INDEX_1 && device->deviceId != device->sourceId)
                note(device->event, device->eventType == kXiButtonRelease);
        }
        return false;
    }

private:
    void note(xcb_window_t window, bool released)
    {
        _window = window;
        _released = released;
    }
    bool isXinput(std::uint8_t extension)
    {
        if (_xinput < 0) {
            auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
            if (!x11)
                return false;
            constexpr const char* kName = "XInputExtension";
            xcb_connection_t* connection = x11->connection();
            const XReply<xcb_query_extension_reply_t> reply(
                xcb_query_extension_reply(connection,
                                          xcb_query_extension(connection, std::uint16_t(std::strlen(kName)), kName), nullptr),
                &std::free);
            _xinput = reply && reply->present ? reply->major_opcode : 0;
        }
        return _xinput > 0 && extension == _xinput;
    }

    static inline LeftButtonRecord* s_instance = nullptr;
    int _xinput = -1;
    xcb_window_t _window = XCB_WINDOW_NONE;
    bool _released = false;
};

void recordLeftButton() { new LeftButtonRecord(qApp); }
Q_COREAPP_STARTUP_FUNCTION(recordLeftButton)

// Tells the window manager to end the move or resize of `window` it runs.
void cancelMoveResize(xcb_connection_t* connection, xcb_window_t window)
{
    constexpr const char* kName = "_NET_WM_MOVERESIZE";
    const XReply<xcb_intern_atom_reply_t> atom(
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::uint16_t(std::strlen(kName)), kName), nullptr),
        &std::free);
    const XReply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr), &std::free);
    if (!atom || !geometry)
        return;
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = atom->atom;
    message.data.data32[2] = kMoveResizeCancel;
    message.data.data32[3] = XCB_BUTTON_INDEX_1;
    message.data.data32[4] = 1;  // a normal application asks
    xcb_send_event(connection, 0, geometry->root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(connection);
}

// `from` resized at `edges` by `travel`, the opposite edges kept, within `least` and `most`.
QRect resizedBy(const QRect& from, Qt::Edges edges, QPoint travel, QSize least, QSize most)
{
    QRect to = from;
    if (edges & (Qt::LeftEdge | Qt::RightEdge)) {
        const int width = std::clamp(from.width() + ((edges & Qt::LeftEdge) ? -travel.x() : travel.x()), least.width(),
                                     std::max(least.width(), most.width()));
        if (edges & Qt::LeftEdge)
            to.setLeft(from.right() + 1 - width);
        else
            to.setWidth(width);
    }
    if (edges & (Qt::TopEdge | Qt::BottomEdge)) {
        const int height = std::clamp(from.height() + ((edges & Qt::TopEdge) ? -travel.y() : travel.y()),
                                      least.height(), std::max(least.height(), most.height()));
        if (edges & Qt::TopEdge)
            to.setTop(from.bottom() + 1 - height);
        else
            to.setHeight(height);
    }
    return to;
}

// Watches the window's pointer from the start of the window manager's operation until it is
// clear whether the window manager took the pointer in time. Only a release the X server sent
// tells that it did not: Qt makes up one of its own when the pointer comes back, button up,
// after the window manager's operation. Qt sends a cancel itself on the first release it reads
// after the start, the physical device's copy that comes even while the window manager holds
// the pointer; a program that read the release before the start gets none from it then.
class MoveResizeWatch : public QObject {
public:
    MoveResizeWatch(QWidget* window, xcb_connection_t* connection, QPoint pressAt, Qt::Edges edges)
        : QObject(window->windowHandle()), _window(window), _connection(connection),
          _xwindow(xcb_window_t(window->windowHandle()->winId())), _pressAt(pressAt),
          _edges(edges), _startGeometry(window->geometry()), _startPos(window->pos())
    {
        setObjectName(QString::fromLatin1(kName));
        window->windowHandle()->installEventFilter(this);
    }
    static constexpr const char* kName = "qel-move-resize-watch";

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const auto type = event->type();
        if (watched != parent()
            || (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease && type != QEvent::MouseMove))
            return false;
        const auto* mouse = static_cast<const QMouseEvent*>(event);
        // The button still held: the window manager's operation may yet take the pointer.
        if (type == QEvent::MouseMove && (mouse->buttons() & Qt::LeftButton))
            return false;
        const LeftButtonRecord* record = LeftButtonRecord::instance();
        if (type == QEvent::MouseButtonRelease && mouse->button() == Qt::LeftButton && record && record->released(_xwindow))
            takeOver(mouse->globalPosition().toPoint() - _pressAt);
        watched->removeEventFilter(this);
        deleteLater();
        return false;
    }

private:
    // The window manager has not the pointer: its operation ends, and the drag is done here.
    void takeOver(QPoint travel)
    {
        cancelMoveResize(_connection, _xwindow);
        if (!_edges)
            _window->move(_startPos + travel);
        else
            _window->setGeometry(resizedBy(_startGeometry, _edges, travel, _window->minimumSize(), _window->maximumSize()));
    }

    QWidget* _window;
    xcb_connection_t* _connection;
    xcb_window_t _xwindow;
    QPoint _pressAt;
    Qt::Edges _edges;
    QRect _startGeometry;
    QPoint _startPos;
};
#endif

}  // namespace

bool startSystemMoveResize(QWidget* window, QPoint pressAt, Qt::Edges edges)
{
    QWindow* handle = window->windowHandle();
    if (!handle)
        return false;
    if (!(edges ? handle->startSystemResize(edges) : handle->startSystemMove()))
        return false;
#ifdef Q_OS_LINUX
    // Only X11's window managers take the pointer on a request the program sends.
    if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
        delete handle->findChild<QObject*>(QString::fromLatin1(MoveResizeWatch::kName), Qt::FindDirectChildrenOnly);
        new MoveResizeWatch(window, x11->connection(), pressAt, edges);
    }
#else
    Q_UNUSED(pressAt)
#endif
    return true;
}

}  // namespace qel
