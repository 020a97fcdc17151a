/*
 * Runs an Xvfb server and, if asked, openbox on it as child processes, and inspects or drives the
 * windows there over its own xcb connection. start learns the display number through a pipe,
 * connects and waits for the window manager; on failure it leaves a reason in _why and stops what
 * it had started. Queries wait for a reply, while commands without one are flushed, since xcb
 * would otherwise keep them buffered. Both need a successful start.
 */
#include "private_display.h"

#include <xcb/xcb.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Returns the child's pid, or -1 if the spawn failed. passFd becomes descriptor 3 in the child,
// the number given to Xvfb; args is a copy because argv needs writable strings.
pid_t spawnProgram(std::vector<std::string> args, int passFd = -1)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (passFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, passFd, 3);
    // Quiet: the test's own output stays readable.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return failed ? -1 : pid;
}

void end(pid_t& pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

// xcb allocates replies with malloc and returns null when a request failed, hence free as the
// deleter and the null checks at the callers.
template<typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

}  // namespace

PrivateDisplay::~PrivateDisplay()
{
    stop();
}

void PrivateDisplay::stop()
{
    if (_connection)
        xcb_disconnect(_connection);
    _connection = nullptr;
    // A manager stopped by SIGSTOP would not act on SIGTERM until continued, and end would wait
    // for it without limit.
    holdWindowManager(false);
    end(_manager);
    end(_server);
}

bool PrivateDisplay::start(bool windowManager)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        _why = QStringLiteral("no pipe");
        return false;
    }
    _server = spawnProgram({"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, pipeFds[1]);
    ::close(pipeFds[1]);
    std::string number;
    pollfd wait{pipeFds[0], POLLIN, 0};
    // The parent's write end is closed by now, so a server that dies gives end of file. Each wait
    // lasts up to 10 seconds; the bytes 9, 9 and a newline give the display ":99".
    while (_server > 0 && ::poll(&wait, 1, 10000) > 0) {
        char c = 0;
        if (::read(pipeFds[0], &c, 1) != 1 || c == '\n')
            break;
        number += c;
    }
    ::close(pipeFds[0]);
    if (number.empty()) {
        _why = QStringLiteral("Xvfb did not start");
        stop();
        return false;
    }
    _name = QStringLiteral(":") + QString::fromStdString(number);
    // Set before openbox is spawned, which inherits this environment and finds its display there.
    qputenv("DISPLAY", _name.toUtf8());
    _connection = xcb_connect(_name.toUtf8().constData(), nullptr);
    // xcb_connect returns an object even on failure, so the error has to be asked for, and stop
    // still frees the object.
    if (xcb_connection_has_error(_connection)) {
        _why = QStringLiteral("no connection to ") + _name;
        stop();
        return false;
    }
    _root = xcb_setup_roots_iterator(xcb_get_setup(_connection)).data->root;
    if (!windowManager)
        return true;
    _manager = spawnProgram({"openbox", "--sm-disable"});
    if (_manager <= 0) {
        _why = QStringLiteral("openbox is not installed");
        stop();
        return false;
    }
    // Up once it has announced itself on the root window.
    const std::uint32_t check = atom("_NET_SUPPORTING_WM_CHECK");
    // At most 200 rounds of 50 ms, about 10 seconds. The property holds one window id, so a set
    // one has 4 bytes and an absent one 0.
    for (int i = 0; i < 200; ++i) {
        Reply<xcb_get_property_reply_t> r(
            xcb_get_property_reply(_connection, xcb_get_property(_connection, 0, _root, check, XCB_ATOM_WINDOW, 0, 1), nullptr),
            &std::free);
        if (r && xcb_get_property_value_length(r.get()) == 4) {
            // syncWithWindowManager hears the manager's answers through this window, so it selects
            // property changes; it stays unmapped.
            _probe = xcb_generate_id(_connection);
            const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
            xcb_create_window(_connection, XCB_COPY_FROM_PARENT, _probe, _root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                              XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
            xcb_flush(_connection);
            return true;
        }
        // The exited manager has just been reaped, so its pid is cleared to keep stop from
        // signalling a number the system may reuse.
        if (::waitpid(_manager, nullptr, WNOHANG) == _manager) {
            _manager = -1;
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    _why = QStringLiteral("openbox did not start");
    stop();
    return false;
}

std::uint32_t PrivateDisplay::atom(const char* name) const
{
    Reply<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(_connection, xcb_intern_atom(_connection, 0, std::uint16_t(std::strlen(name)), name), nullptr),
        &std::free);
    return r ? r->atom : 0;
}

// The first value of WM_STATE is the state: 1 is normal, 3 is iconic, and 0 or another value
// becomes withdrawn. A window without the property, or one already gone, gives none.
PrivateDisplay::WmState PrivateDisplay::wmState(std::uint32_t window) const
{
    const std::uint32_t wmStateAtom = atom("WM_STATE");
    Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(_connection, xcb_get_property(_connection, 0, window, wmStateAtom, wmStateAtom, 0, 2), nullptr),
        &std::free);
    if (!r || xcb_get_property_value_length(r.get()) < 4)
        return WmState::none;
    switch (*static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()))) {
    case 1:
        return WmState::normal;
    case 3:
        return WmState::iconic;
    default:
        return WmState::withdrawn;
    }
}

// Property lengths are in bytes, so 12 bytes are 3 ids, while the 4096 in the request counts
// 32-bit units and so limits the list to 4096 windows.
std::vector<std::uint32_t> PrivateDisplay::listed() const
{
    Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(_connection,
                               xcb_get_property(_connection, 0, _root, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW, 0, 4096),
                               nullptr),
        &std::free);
    if (!r)
        return {};
    const auto* ids = static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
    return std::vector<std::uint32_t>(ids, ids + xcb_get_property_value_length(r.get()) / 4);
}

bool PrivateDisplay::isListed(std::uint32_t window) const
{
    const std::vector<std::uint32_t> ids = listed();
    return std::find(ids.begin(), ids.end(), window) != ids.end();
}

std::uint32_t PrivateDisplay::listedWindowOf(qint64 pid) const
{
    const std::uint32_t pidAtom = atom("_NET_WM_PID");
    for (const std::uint32_t window : listed()) {
        Reply<xcb_get_property_reply_t> r(
            xcb_get_property_reply(_connection, xcb_get_property(_connection, 0, window, pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr),
            &std::free);
        if (r && xcb_get_property_value_length(r.get()) == 4
            && *static_cast<const std::uint32_t*>(xcb_get_property_value(r.get())) == std::uint32_t(pid))
            return window;
    }
    return 0;
}

QStringList PrivateDisplay::netWmState(std::uint32_t window) const
{
    Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(_connection,
                               xcb_get_property(_connection, 0, window, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 0, 64), nullptr),
        &std::free);
    QStringList names;
    if (!r)
        return names;
    const auto* atoms = static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
    for (int i = 0; i < xcb_get_property_value_length(r.get()) / 4; ++i) {
        Reply<xcb_get_atom_name_reply_t> n(xcb_get_atom_name_reply(_connection, xcb_get_atom_name(_connection, atoms[i]), nullptr),
                                           &std::free);
        if (n)
            names << QString::fromLatin1(xcb_get_atom_name_name(n.get()), xcb_get_atom_name_name_length(n.get()));
    }
    return names;
}

// The geometry's own position is relative to the parent, so the window's origin is translated to
// the root instead: at (5, 25) inside a frame at (100, 100) it gives (105, 125). The size is the
// window's own; a window already gone gives an empty rectangle.
QRect PrivateDisplay::frameGeometry(std::uint32_t window) const
{
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(_connection, xcb_get_geometry(_connection, window), nullptr),
                                      &std::free);
    Reply<xcb_translate_coordinates_reply_t> t(
        xcb_translate_coordinates_reply(_connection, xcb_translate_coordinates(_connection, window, _root, 0, 0), nullptr),
        &std::free);
    if (!g || !t)
        return {};
    return QRect(t->dst_x, t->dst_y, g->width, g->height);
}

void PrivateDisplay::destroyWindow(std::uint32_t window) const
{
    xcb_destroy_window(_connection, window);
    xcb_flush(_connection);
}

void PrivateDisplay::killClient(std::uint32_t window) const
{
    xcb_kill_client(_connection, window);
    xcb_flush(_connection);
}

void PrivateDisplay::requestClose(std::uint32_t window) const
{
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = atom("_NET_CLOSE_WINDOW");
    message.data.data32[1] = 2;  // from a pager or a task bar: the user's own request
    // The message goes to the root with the substructure masks because the window manager listens
    // there.
    xcb_send_event(_connection, 0, _root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(_connection);
}

// While held, the manager handles nothing and its events queue up until it is continued.
void PrivateDisplay::holdWindowManager(bool held) const
{
    if (_manager > 0)
        ::kill(_manager, held ? SIGSTOP : SIGCONT);
}

// Tries to grab the pointer itself, which another client's grab makes fail. The server grab keeps
// others from acting between the attempt and its release, and the ungrab leaves a foreign grab
// alone. The reply is read last, so the server is not held during the wait.
bool PrivateDisplay::pointerGrabbed() const
{
    xcb_grab_server(_connection);
    const xcb_grab_pointer_cookie_t grab = xcb_grab_pointer(_connection, 0, _root, 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC,
                                                            XCB_WINDOW_NONE, XCB_CURSOR_NONE, XCB_CURRENT_TIME);
    xcb_ungrab_pointer(_connection, XCB_CURRENT_TIME);
    xcb_ungrab_server(_connection);
    const Reply<xcb_grab_pointer_reply_t> reply(xcb_grab_pointer_reply(_connection, grab, nullptr), &std::free);
    return reply && reply->status == XCB_GRAB_STATUS_ALREADY_GRABBED;
}

// The manager takes its events in order, so its answer shows that it has handled the earlier ones.
// Needs the window in _probe; gives false after 5 seconds without an answer.
bool PrivateDisplay::syncWithWindowManager()
{
    // The window manager answers _NET_REQUEST_FRAME_EXTENTS for an unmapped window by setting
    // _NET_FRAME_EXTENTS on it, each time.
    const std::uint32_t extents = atom("_NET_FRAME_EXTENTS");
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = _probe;
    message.type = atom("_NET_REQUEST_FRAME_EXTENTS");
    xcb_send_event(_connection, 0, _root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(_connection);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        // Events already in xcb's queue would not wake poll, so the queue is emptied first,
        // dropping those that do not match. The mask 0x7f strips the bit that marks sent events.
        while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(_connection), &std::free}) {
            if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
                continue;
            const auto* changed = reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
            if (changed->window == _probe && changed->atom == extents)
                return true;
        }
        pollfd wait{xcb_get_file_descriptor(_connection), POLLIN, 0};
        ::poll(&wait, 1, 50);
    }
    return false;
}

// Every call, even with the value unchanged, raises a property change event for clients that
// select those on the window.
void PrivateDisplay::mark(std::uint32_t window) const
{
    const std::uint32_t value = 1;
    xcb_change_property(_connection, XCB_PROP_MODE_REPLACE, window, atom("QEL_TEST_MARK"), XCB_ATOM_CARDINAL, 32, 1, &value);
    xcb_flush(_connection);
}
