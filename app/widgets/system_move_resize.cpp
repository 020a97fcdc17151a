#include "widgets/system_move_resize.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QWidget>
#include <QWindow>

#ifdef Q_OS_LINUX
#include <QAbstractNativeEventFilter>
#include <QPointer>
#include <QTimer>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#endif

namespace qel {

namespace {

#ifdef Q_OS_LINUX
template<typename Reply>
using XReply = std::unique_ptr<Reply, decltype(&std::free)>;

constexpr std::uint32_t kMoveResizeCancel = 11;

xcb_atom_t atomOf(xcb_connection_t* connection, const char* name)
{
    const XReply<xcb_intern_atom_reply_t> atom(
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::uint16_t(std::strlen(name)), name), nullptr),
        &std::free);
    return atom ? atom->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// Whether the window manager of `root` says it takes `request`.
bool supportedByWindowManager(xcb_connection_t* connection, xcb_window_t root, xcb_atom_t request)
{
    const XReply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(connection,
                               xcb_get_property(connection, 0, root, atomOf(connection, "_NET_SUPPORTED"), XCB_ATOM_ATOM, 0, 4096),
                               nullptr),
        &std::free);
    if (!reply || reply->format != 32)
        return false;
    const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
    const int count = xcb_get_property_value_length(reply.get()) / 4;
    return request != XCB_ATOM_NONE && std::find(atoms, atoms + count, request) != atoms + count;
}

// Sends `type` with `data` about `window` to the window manager of `root`.
void tellWindowManager(xcb_connection_t* connection, xcb_window_t root, xcb_window_t window, xcb_atom_t type,
                       std::initializer_list<std::uint32_t> data)
{
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = type;
    std::copy(data.begin(), data.end(), message.data.data32);
    xcb_send_event(connection, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(connection);
}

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

// The last press or release of the left button that the X server sent the program, as the
// pointer's and as the physical device's, over which window and where. Qt's events come after all it read in one go, so this has to
// listen from the start: a busy program reads the press, the drag and the release at once.
// It also takes in the window manager's answers to `askWindowManager()`.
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
    static LeftButtonRecord* instance() { return s_instance; }

    // Where the pointer was at the left button's release, if that is its last news for
    // `window`: sent as the pointer's, or as the physical device's (whose copy comes to the
    // window of the press wherever the pointer went, Qt asking for it).
    std::optional<QPoint> releasedAt(xcb_window_t window) const { return _pointer.releasedAt(window); }
    std::optional<QPoint> deviceReleasedAt(xcb_window_t window) const { return _device.releasedAt(window); }

    // Asks the window manager of `root` for an answer that it gives only after all the program
    // sent it before: `answered` runs then, unless `context` is gone. False where it gives none.
    bool askWindowManager(xcb_connection_t* connection, xcb_window_t root, QObject* context, std::function<void()> answered)
    {
        // It tells the frame a window would get, on a window of the program's that stays unmapped.
        const xcb_atom_t request = atomOf(connection, "_NET_REQUEST_FRAME_EXTENTS");
        if (!supportedByWindowManager(connection, root, request))
            return false;
        if (_probe == XCB_WINDOW_NONE) {
            _frameExtents = atomOf(connection, "_NET_FRAME_EXTENTS");
            _probe = xcb_generate_id(connection);
            const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
            xcb_create_window(connection, XCB_COPY_FROM_PARENT, _probe, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                              XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
        }
        _waiting.emplace_back(context, std::move(answered));
        tellWindowManager(connection, root, _probe, request, {});
        return true;
    }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        if (eventType != "xcb_generic_event_t")
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        const int type = event->response_type & 0x7f;
        if (type == XCB_PROPERTY_NOTIFY) {
            const auto* changed = reinterpret_cast<const xcb_property_notify_event_t*>(event);
            // Answers come in the order of the questions.
            if (changed->window == _probe && changed->atom == _frameExtents && !_waiting.empty()) {
                auto [context, answered] = std::move(_waiting.front());
                _waiting.pop_front();
                if (context)
                    QMetaObject::invokeMethod(context, std::move(answered), Qt::QueuedConnection);
            }
        } else if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
            const auto* button = reinterpret_cast<const xcb_button_press_event_t*>(event);
            if (button->detail == XCB_BUTTON_INDEX_1)
                _pointer = {button->event, type == XCB_BUTTON_RELEASE, QPoint(button->root_x, button->root_y)};
        } else if (type == XCB_GE_GENERIC) {
            const auto* device = reinterpret_cast<const XiDeviceEvent*>(event);
            // A master device's event has the physical device as its source; the physical
            // device's own copy comes even while the window manager holds the pointer.
            if ((device->eventType == kXiButtonPress || device->eventType == kXiButtonRelease) && isXinput(device->extension)
                && device->detail == XCB_BUTTON_INDEX_1) {
                const ButtonNews news{device->event, device->eventType == kXiButtonRelease,
                                      QPoint(device->rootX >> 16, device->rootY >> 16)};
                (device->deviceId != device->sourceId ? _pointer : _device) = news;
            }
        }
        return false;
    }

private:
    struct ButtonNews {
        xcb_window_t window = XCB_WINDOW_NONE;
        bool released = false;
        QPoint at;
        std::optional<QPoint> releasedAt(xcb_window_t of) const
        {
            return window == of && released ? std::optional(at) : std::nullopt;
        }
    };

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
    ButtonNews _pointer;
    ButtonNews _device;
    xcb_window_t _probe = XCB_WINDOW_NONE;
    xcb_atom_t _frameExtents = XCB_ATOM_NONE;
    std::deque<std::pair<QPointer<QObject>, std::function<void()>>> _waiting;
};

void recordLeftButton() { new LeftButtonRecord(qApp); }
Q_COREAPP_STARTUP_FUNCTION(recordLeftButton)

// Tells the window manager of `root` to end the move or resize of `window` it runs.
void cancelMoveResize(xcb_connection_t* connection, xcb_window_t root, xcb_window_t window)
{
    // Button 1, and a normal application asks.
    tellWindowManager(connection, root, window, atomOf(connection, "_NET_WM_MOVERESIZE"), {0, 0, kMoveResizeCancel, XCB_BUTTON_INDEX_1, 1});
}

// Where `window` is on the screen, as the X server has it now.
QRect placeOf(xcb_connection_t* connection, xcb_window_t root, xcb_window_t window)
{
    const XReply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr), &std::free);
    const XReply<xcb_translate_coordinates_reply_t> origin(
        xcb_translate_coordinates_reply(connection, xcb_translate_coordinates(connection, window, root, 0, 0), nullptr),
        &std::free);
    return geometry && origin ? QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height) : QRect();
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

// Watches the drag handed to the window manager until the window manager is done with it.
//
// Late, the program reads the release with the drag, before its request: the X server sends it
// that release, the window manager's operation is cancelled and the drag done here. Only a
// release the X server sent counts: Qt makes up one of its own when the pointer comes back,
// button up, after the window manager's operation. Qt sends a cancel itself on the first release
// it reads after the start, the physical device's copy that comes even while the window manager
// holds the pointer; a program that read the release before the start gets none from it then.
//
// Late, the window manager takes the pointer only after a release that went to whatever window
// was under the pointer. So the pointer is watched until its button is up; a cancel sent then
// reaches the window manager after that release and after the request, and ends whatever it
// runs: an operation that saw the release has ended already, one started late ends at once. Once
// the window manager has answered after the cancel, a window it left where it was (or put back,
// as some do on a cancel) had its drag lost, and the drag is done here.
class MoveResizeWatch : public QObject {
public:
    MoveResizeWatch(QWidget* window, xcb_connection_t* connection, QPoint pressAt, Qt::Edges edges)
        : QObject(window->windowHandle()), _window(window), _connection(connection),
          _xwindow(xcb_window_t(window->windowHandle()->winId())), _pressAt(pressAt), _edges(edges),
          _startGeometry(window->geometry()), _startPos(window->pos())
    {
        setObjectName(QString::fromLatin1(kName));
        const XReply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(connection, xcb_get_geometry(connection, _xwindow), nullptr), &std::free);
        _root = geometry ? geometry->root : xcb_window_t(XCB_WINDOW_NONE);
        _startPlace = placeOf(connection, _root, _xwindow);
        const XReply<xcb_query_pointer_reply_t> pointer(
            xcb_query_pointer_reply(connection, xcb_query_pointer(connection, _root), nullptr), &std::free);
        if (pointer)
            _handedOverAt = QPoint(pointer->root_x, pointer->root_y);
        window->windowHandle()->installEventFilter(this);
        // A short look at the pointer now and then, only while the button is held.
        connect(&_poll, &QTimer::timeout, this, &MoveResizeWatch::lookAtPointer);
        _poll.start(kPollMs);
    }
    static constexpr const char* kName = "qel-move-resize-watch";

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != parent() || _done)
            return false;
        if (event->type() == QEvent::MouseButtonPress) {
            // A new click of the program's own: a release after it ends no drag.
            _pressedAgain = true;
        } else if (event->type() == QEvent::MouseButtonRelease
                   && static_cast<const QMouseEvent*>(event)->button() == Qt::LeftButton) {
            if (const std::optional<QPoint> at = releaseSent()) {
                cancelMoveResize(_connection, _root, _xwindow);
                place(*at);
                finish();
            }
        }
        return false;
    }

private:
    static constexpr int kPollMs = 10;

    // Where the release was, if the X server sent it to the program as the pointer's.
    std::optional<QPoint> releaseSent() const
    {
        const LeftButtonRecord* record = LeftButtonRecord::instance();
        return !_pressedAgain && record ? record->releasedAt(_xwindow) : std::nullopt;
    }
    // Where it was, if the X server sent the physical device's: a better word than the look at
    // the pointer after the release, which a busy program takes late.
    std::optional<QPoint> deviceReleaseSent() const
    {
        const LeftButtonRecord* record = LeftButtonRecord::instance();
        return !_pressedAgain && record ? record->deviceReleasedAt(_xwindow) : std::nullopt;
    }

    void lookAtPointer()
    {
        const XReply<xcb_query_pointer_reply_t> pointer(
            xcb_query_pointer_reply(_connection, xcb_query_pointer(_connection, _root), nullptr), &std::free);
        if (pointer && (pointer->mask & XCB_BUTTON_MASK_1))
            return;
        _poll.stop();
        if (!pointer) {
            finish();
            return;
        }
        _releasedAt = QPoint(pointer->root_x, pointer->root_y);
        cancelMoveResize(_connection, _root, _xwindow);
        LeftButtonRecord* record = LeftButtonRecord::instance();
        if (!record || !record->askWindowManager(_connection, _root, this, [this] { windowManagerAnswered(); }))
            finish();
    }

    void windowManagerAnswered()
    {
        if (_done)
            return;
        if (const std::optional<QPoint> at = releaseSent()) {
            // The release came to the program, so the window manager had not the pointer then: it
            // is taken from the X server's event, whether Qt passed it on or not.
            place(*at);
        } else {
            // The window manager follows the pointer from where it was at the hand-over: a window
            // still where it stood, after a drag that went on from there, lost that drag.
            const QPoint end = deviceReleaseSent().value_or(_releasedAt);
            if (end != _handedOverAt && placeOf(_connection, _root, _xwindow) == _startPlace)
                place(end);
        }
        finish();
    }

    // The window moved, or resized within its size limits, by the pointer's travel from the press to `releasedAt`.
    void place(QPoint releasedAt)
    {
        const QPoint travel = releasedAt - _pressAt;
        if (!_edges)
            _window->move(_startPos + travel);
        else
            _window->setGeometry(resizedBy(_startGeometry, _edges, travel, _window->minimumSize(), _window->maximumSize()));
    }

    void finish()
    {
        _done = true;
        _poll.stop();
        parent()->removeEventFilter(this);
        deleteLater();
    }

    QWidget* _window;
    xcb_connection_t* _connection;
    xcb_window_t _xwindow;
    xcb_window_t _root = XCB_WINDOW_NONE;
    QPoint _pressAt;
    Qt::Edges _edges;
    QRect _startGeometry;
    QPoint _startPos;
    QRect _startPlace;
    QPoint _handedOverAt;
    QPoint _releasedAt;
    QTimer _poll;
    bool _pressedAgain = false;
    bool _done = false;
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
