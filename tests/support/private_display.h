// A virtual X display of one test's own, optionally with a real window manager (openbox) on it,
// so that what a window manager does with the windows, and how fast, is part of the test. It is
// started before the QApplication, which then connects to it, and stopped after it. No other test
// shares it: a window manager on a shared display would take over the windows of the others.
#pragma once

#include <QRect>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <cstdint>
#include <vector>

struct xcb_connection_t;

class PrivateDisplay {
public:
    PrivateDisplay() = default;
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    // Starts Xvfb (and openbox, once it manages the screen) and points DISPLAY at it; false with
    // `why()` when a program is missing or does not come up.
    bool start(bool windowManager);
    QString why() const { return _why; }
    QString name() const { return _name; }

    // What the window manager holds of a top-level window, read from the server.
    enum class WmState { none, withdrawn, normal, iconic };
    WmState wmState(std::uint32_t window) const;
    // The windows the window manager offers in its task list (_NET_CLIENT_LIST).
    bool isListed(std::uint32_t window) const;
    // The first window of the task list that the process `pid` owns (_NET_WM_PID); 0 for none.
    std::uint32_t listedWindowOf(qint64 pid) const;
    // The atom names in the window's _NET_WM_STATE.
    QStringList netWmState(std::uint32_t window) const;
    // The top-level frame's area on the screen, as the window manager placed it.
    QRect frameGeometry(std::uint32_t window) const;
    // What another X client may do: destroy the window, or cut its owner's connection.
    void destroyWindow(std::uint32_t window) const;
    void killClient(std::uint32_t window) const;
    // Asks the window manager to close the window, as its close button and Alt+F4 do.
    void requestClose(std::uint32_t window) const;
    // A round trip through the window manager: true once it has answered a request sent now, so
    // that it has handled everything the server gave it before; false after 5 s without one.
    bool syncWithWindowManager();
    // Holds the window manager still (it handles nothing the server gives it) and lets it go on:
    // a window manager that gets to its work late.
    void holdWindowManager(bool held) const;
    // Whether a client holds the pointer grabbed, as a window manager does while it moves or
    // resizes a window. Asked with the server grabbed, so that the window manager's own grab
    // cannot meet the question's.
    bool pointerGrabbed() const;
    // Changes a property of the test's (QEL_TEST_MARK) on `window`: its owner gets the news
    // behind every event the server sent it before.
    void mark(std::uint32_t window) const;

private:
    std::uint32_t atom(const char* name) const;
    std::vector<std::uint32_t> listed() const;
    void stop();

    QString _why;
    QString _name;
    pid_t _server = -1;
    pid_t _manager = -1;
    xcb_connection_t* _connection = nullptr;
    std::uint32_t _root = 0;
    std::uint32_t _probe = 0;  // an unmapped window of the test's own, for the round trips
};
