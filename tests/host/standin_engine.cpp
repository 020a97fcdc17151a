// A stand-in application behind the embedding interface, for running the real host under Wine:
// a plain child window as the view, a messenger, and a scenario (chosen by the engine argument
// "--scenario NAME") that drives the host through its channel and its windows the way the
// application and the user would, checking every outcome. A failed check ends the process with
// exit code 3; a scenario that passes ends with "quitApp" or a close, so the host returns 0.

#include "qel_embedding.h"

#include "method_codec.h"

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using qel::channel::Answer;
using qel::channel::Bytes;
using qel::channel::MethodCall;
using qel::channel::Value;

// The receiving end of one call to the host. CallHostRaw allocates it with new, and qel_reply_send
// runs deliver and then deletes it, so a reply can be sent once and its pointer must not be used
// afterwards.
struct QelReply {
    std::function<void(const uint8_t*, size_t)> deliver;
};

// Holds both directions of the channel. Calls look up the host's handler by channel name and run
// it directly; events from the host are only appended to a list, which the scenario steps poll.
struct QelMessenger {
    struct Handler {
        QelMessageHandler fn = nullptr;
        void* user = nullptr;
    };
    std::map<std::string, Handler> host;  // application -> host, registered by the host
    std::vector<MethodCall> events;       // host -> application, as received
};

class Scenario;

// The state behind the opaque engine pointer. The project's strings are copied in, so the caller's
// project need not outlive qel_engine_create. The view stays null until qel_engine_start.
struct QelEngine {
    std::string assetsPath;
    std::string codePath;
    std::vector<std::string> args;
    HWND view = nullptr;
    QelMessenger messenger;
    // Waiting for the next frame only: ViewProc takes the whole list out before it runs the
    // callbacks, so each entry is called once.
    std::vector<std::pair<QelFrameCallback, void*>> frameCallbacks;
    // Zero means the application has not started, and qel_messenger_send drops events while it is
    // zero. ViewProc raises it at the start of the first frame, before the first call to the host,
    // so events caused by that call are already kept.
    int frames = 0;
    std::unique_ptr<Scenario> scenario;
};

namespace {

// The three timers share the view window, so their ids must differ: SetTimer with an id already in
// use replaces that timer.
constexpr UINT_PTR kFrameTimer = 1;
constexpr UINT_PTR kStepTimer = 2;
constexpr UINT_PTR kMenuTimer = 3;
// PostTray puts this message number and the icon id below straight into the host's window, so both
// have to match what the host registers with the shell.
constexpr UINT kTrayCallback = WM_APP + 101;
constexpr UINT kTrayId = 1001;
constexpr DWORD kFailed = 3;

QelEngine* theEngine = nullptr;
FILE* logFile = nullptr;

// Flushes after each line, so the log is complete up to the last step however the process ends.
void Log(const std::string& line)
{
    FILE* out = logFile ? logFile : stdout;
    std::fprintf(out, "%s\n", line.c_str());
    std::fflush(out);
}

// Ends the whole process from wherever it is called, including inside a host callback or a nested
// message loop. Nothing on the stack is unwound, so callers need no error path of their own.
[[noreturn]] void Fail(const std::string& why)
{
    Log("FAIL: " + why);
    ExitProcess(kFailed);
}

// The text in `what` is built before the call, even when the check passes, so an expression used
// in it must be valid in both cases.
void Check(bool ok, const std::string& what)
{
    if (!ok)
        Fail(what);
}

std::wstring Wide(const std::string& s)
{
    // UTF-16 never needs more units than UTF-8 has bytes, so the byte count plus a terminator is
    // enough. "Привет" is 12 bytes: the buffer holds 13 units, n is 7 with the terminator, and 6
    // remain. A failed conversion gives n = 0 and an empty string.
    std::wstring out(s.size() + 1, L'\0');
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, out.data(), static_cast<int>(out.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n - 1) : 0);
    return out;
}

std::string Narrow(const std::wstring& s)
{
    // Four bytes for each UTF-16 unit is more than UTF-8 can need. "Анна" has 4 units: the buffer
    // is 17 bytes, n is 9 with the terminator, and 8 bytes remain.
    std::string out(s.size() * 4 + 1, '\0');
    const int n = WideCharToMultiByte(CP_UTF8, 0, s.c_str(), -1, out.data(), static_cast<int>(out.size()), nullptr, nullptr);
    out.resize(n > 0 ? static_cast<std::size_t>(n - 1) : 0);
    return out;
}

std::string Describe(const RECT& r)
{
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
           std::to_string(r.bottom);
}

bool SameRect(const RECT& a, const RECT& b)
{
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

HMODULE ThisLibrary()
{
    // The module is found from the address of a function inside it, so its file name does not
    // matter. The reference count is left unchanged, so the handle must not be freed.
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&ThisLibrary), &module);
    return module;
}

// ---------------------------------------------------------------- talking to the host

Answer CallHostRaw(const Bytes& message)
{
    auto& host = theEngine->messenger.host;
    const auto it = host.find("qel/desktop");
    Check(it != host.end() && it->second.fn, "the host listens on qel/desktop");
    Bytes answer;
    bool answered = false;
    // The callback captures locals by reference, so it may run only while this function does. That
    // is why a host that has not answered by the time its handler returns fails the check below
    // instead of being waited for.
    auto* reply = new QelReply{[&](const uint8_t* data, size_t size) {
        answered = true;
        answer.assign(data, data + size);
    }};
    it->second.fn("qel/desktop", message.data(), message.size(), reply, it->second.user);
    Check(answered, "the host answers at once");
    // The bytes are decoded after the handler has returned, from the copy made in the callback,
    // since the host's buffer need not live longer than its reply.
    const auto decoded = qel::channel::decodeAnswer(answer);
    Check(decoded.ok(), "the host's answer decodes");
    return *decoded.value;
}

Answer CallHost(const std::string& method, Value argument = {})
{
    return CallHostRaw(qel::channel::encodeMethodCall(MethodCall{method, std::move(argument)}));
}

// For methods that answer without a value: the answer is compared as a whole with an empty
// success, so an error or "not implemented" fails here under the method's name.
void CallHostExpectingNothing(const std::string& method, Value argument = {})
{
    Check(CallHost(method, std::move(argument)) == Answer::success(), method + " is answered with success");
}

// Counts from the start of the run, because the list of events is never cleared. A later step
// therefore compares with the running total, such as 1 for "no second trayAction".
std::size_t EventCount(const std::string& method)
{
    std::size_t n = 0;
    for (const auto& e : theEngine->messenger.events)
        n += e.method == method;
    return n;
}

std::size_t EventTotal()
{
    return theEngine->messenger.events.size();
}

// ---------------------------------------------------------------- looking at the host

HWND MainWindow()
{
    // The host never hands over its window; it is found by climbing from the view to the top of
    // its parent chain. This gives the main window only once the host has embedded the view.
    return GetAncestor(theEngine->view, GA_ROOT);
}

HWND ToastWindow()
{
    return FindWindowW(L"QEL_TOAST_POPUP_CLASS", nullptr);
}

LONG_PTR ExStyle(HWND w)
{
    return GetWindowLongPtrW(w, GWL_EXSTYLE);
}

// Judged from the styles and not by asking the shell: the app-window style forces a button for a
// visible window, and the tool-window style takes it away, so both have to be looked at.
bool HasTaskbarButton(HWND w)
{
    return (ExStyle(w) & WS_EX_APPWINDOW) && !(ExStyle(w) & WS_EX_TOOLWINDOW);
}

// The icon is there exactly when the shell lets it be modified.
bool TrayIconPresent()
{
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = MainWindow();
    nid.uID = kTrayId;
    nid.uFlags = NIF_TIP;
    // The probe is a real modification, so it also sets the icon's tooltip to this text.
    wcscpy(nid.szTip, L"QEL Messenger");
    return Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
}

// Posted, not sent: a right click opens a menu with its own modal loop, which would otherwise run
// inside the step that asked for it. The icon id travels in wparam and the mouse message in
// lparam.
void PostTray(UINT mouse)
{
    PostMessageW(MainWindow(), kTrayCallback, kTrayId, mouse);
}

// The client area in window coordinates.
RECT ClientInWindow(HWND w)
{
    // Window regions are measured from the window's top left corner, so the client rectangle goes
    // to screen coordinates and then back by the window's origin. With a window at 10,10 whose
    // client area starts at 14,36 on the screen, the result starts at 4,26.
    RECT window{}, client{};
    GetWindowRect(w, &window);
    GetClientRect(w, &client);
    MapWindowPoints(w, nullptr, reinterpret_cast<POINT*>(&client), 2);
    OffsetRect(&client, -window.left, -window.top);
    return client;
}

COLORREF ScreenPixel(int x, int y)
{
    // Reads the composed screen and not the toast's own device context, so a match shows that the
    // colour is painted and also visible there.
    HDC dc = GetDC(nullptr);
    const COLORREF c = GetPixel(dc, x, y);
    ReleaseDC(nullptr, dc);
    return c;
}

// The pointer over the toast, as the system reports it to the toast window (client
// coordinates). Wine's synthetic input reaches windows unreliably, so the messages are posted.
void PointAtToast(int x, int y)
{
    PostMessageW(FindWindowW(L"QEL_TOAST_POPUP_CLASS", nullptr), WM_MOUSEMOVE, 0, MAKELPARAM(x, y));
}

void PointerLeftToast()
{
    PostMessageW(FindWindowW(L"QEL_TOAST_POPUP_CLASS", nullptr), WM_MOUSELEAVE, 0, 0);
}

void ClickToast(int x, int y)
{
    // Both messages are only queued here. Their effect comes after the running step has returned
    // to the message loop, so the outcome has to be checked in a following step that waits.
    HWND toast = FindWindowW(L"QEL_TOAST_POPUP_CLASS", nullptr);
    PostMessageW(toast, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y));
    PostMessageW(toast, WM_LBUTTONUP, 0, MAKELPARAM(x, y));
}

// ---------------------------------------------------------------- the scenario runner

struct Step {
    std::string what;
    std::function<bool(DWORD elapsed)> done;  // true when the step is over
    // Looked at only after `done` has returned false, so a step that is fulfilled late still
    // passes.
    DWORD timeoutMs;
};

}  // namespace

// An ordered list of steps driven by a timer on the view. The builder functions fill it before the
// engine runs, and each tick asks the current step once whether it is over. Everything happens on
// the thread of the host's message loop, so the host can react between ticks but not during one,
// unless the step itself calls it.
class Scenario {
public:
    // The function is asked again on each tick until it returns true, so anything it does besides
    // looking is repeated; one-time actions belong in act. Checks inside it may end the run before
    // the timeout does.
    void add(std::string what, std::function<bool(DWORD)> done, DWORD timeoutMs = 3000)
    {
        _steps.push_back(Step{std::move(what), std::move(done), timeoutMs});
    }
    // A step that acts once and is over.
    void act(std::string what, std::function<void()> action)
    {
        add(std::move(what), [action](DWORD) {
            action();
            return true;
        });
    }
    // The timeout cannot strike: tick asks `done` first, and that is true from ms onwards. The
    // name "pause" is also what keeps these steps out of the log.
    void pause(DWORD ms)
    {
        add("pause", [ms](DWORD elapsed) { return elapsed >= ms; }, ms + 1000);
    }

    void start(HWND view)
    {
        // The clock of the first step starts here, in the first frame, and not when the step was
        // added. The timer's messages come through whichever loop is running, the host's or a
        // menu's.
        _stepStart = GetTickCount();
        SetTimer(view, kStepTimer, 15, nullptr);
    }

    void tick()
    {
        if (_busy || _next >= _steps.size())
            return;
        _busy = true;  // a step may run a nested loop (the tray menu) that ticks again
        // The reference stays valid while the step runs because steps are added only while the
        // scenario is being built; adding one from inside a step could move the vector's storage.
        const Step& step = _steps[_next];
        // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 it
        // gives 32 ms.
        const DWORD elapsed = GetTickCount() - _stepStart;
        if (step.done(elapsed)) {
            if (step.what != "pause")
                Log("ok: " + step.what);
            ++_next;
            // Read again after the step has finished, so time spent in its action, such as a
            // blocking host call, is not charged to the next step.
            _stepStart = GetTickCount();
        } else if (elapsed > step.timeoutMs) {
            Fail(step.what + " (timed out)");
        }
        _busy = false;
    }

    // Kept from the first frame, before the host reacted to it.
    bool hiddenBeforeFirstFrame = false;
    bool trayBeforeFirstFrame = false;

private:
    std::vector<Step> _steps;
    std::size_t _next = 0;
    DWORD _stepStart = 0;
    bool _busy = false;
};

namespace {

// Keys for the tray menu, sent once its window is up (the menu runs its own modal loop).
std::vector<WPARAM> menuKeys;

void DriveMenuWith(std::vector<WPARAM> keys)
{
    // Call this before posting the message that opens the menu. The timer fires every 50 ms until
    // the menu is up; only then does ViewProc post the keys and empty the list, so a list that is
    // still full means the menu has not been seen.
    menuKeys = std::move(keys);
    SetTimer(theEngine->view, kMenuTimer, 50, nullptr);
}

bool MenuOpen()
{
    // #32768 is the window class the system uses for popup menus, so the host's menu can be found
    // without a handle from the host.
    HWND menu = FindWindowW(L"#32768", nullptr);
    return menu && IsWindowVisible(menu);
}

void AddFirstSteps(Scenario& s)
{
    // The two flags were recorded by ViewProc. Looking at the window here would be too late, since
    // the host may have shown it by now.
    s.add("hidden until the first frame, with the tray icon already there", [&s](DWORD) {
        Check(s.hiddenBeforeFirstFrame, "the main window was hidden before the first frame");
        Check(s.trayBeforeFirstFrame, "the tray icon was there before the first frame");
        return true;
    });
    s.add("shown after the first frame", [](DWORD) { return IsWindowVisible(MainWindow()) != FALSE; });
}

// The final step: the host must end the process before it times out.
void AddExit(Scenario& s, const std::string& what)
{
    // The step is never over by itself. It passes when the process ends during these 4 seconds, so
    // it leaves no "ok" line, and a host that keeps running is reported as a timeout.
    s.add(what, [](DWORD) { return false; }, 4000);
}

void StartupScenario(Scenario& s)
{
    AddFirstSteps(s);
    s.act("the arguments arrive whole, without the program", [] {
        // The test has to be started with exactly these arguments. The one with a space shows that
        // quoting survives, and the Cyrillic one that the text arrives as UTF-8.
        const std::vector<std::string> want{"--scenario", "startup", "two words", "Привет"};
        Check(theEngine->args == want, "engine arguments");
    });
    s.act("the application is loaded from the data folder beside the program", [] {
        wchar_t path[MAX_PATH];
        GetModuleFileNameW(ThisLibrary(), path, MAX_PATH);
        Check(lstrcmpiW(Wide(theEngine->codePath).c_str(), path) == 0,
              "code path " + theEngine->codePath + " is the loaded library " + Narrow(path));
        std::wstring folder(path);
        folder.resize(folder.find_last_of(L'\\') + 1);
        Check(lstrcmpiW(Wide(theEngine->assetsPath).c_str(), (folder + L"app_assets").c_str()) == 0,
              "assets path " + theEngine->assetsPath);
        wchar_t cwd[MAX_PATH];
        GetCurrentDirectoryW(MAX_PATH, cwd);
        // Guards the test itself: if the current directory were the program's folder, a host that
        // looked for "data" relative to it would pass the checks above by luck.
        Check(lstrcmpiW((std::wstring(cwd) + L"\\data\\").c_str(), folder.c_str()) != 0,
              "the test runs from another folder");
    });
    s.act("the main window and its view", [] {
        HWND main = MainWindow();
        wchar_t name[64];
        GetClassNameW(main, name, 64);
        Check(std::wstring(name) == L"APP_RUNNER_WIN32_WINDOW", "window class");
        GetWindowTextW(main, name, 64);
        Check(std::wstring(name) == L"Qel", "title");
        RECT r{};
        GetWindowRect(main, &r);
        // An origin of 10,10 and a size of 1280 by 720 end at 10 + 1280 = 1290 and 10 + 720 = 730.
        // At 96 DPI nothing is scaled.
        Check(SameRect(r, RECT{10, 10, 1290, 730}), "outer rectangle at 96 DPI is " + Describe(r));
        RECT client{}, view{};
        GetClientRect(main, &client);
        GetWindowRect(theEngine->view, &view);
        MapWindowPoints(nullptr, main, reinterpret_cast<POINT*>(&view), 2);
        Check(GetParent(theEngine->view) == main && SameRect(client, view), "the view fills the client area");
    });
    s.act("methods are answered", [] {
        Check(CallHost("initTray") == Answer::success(Value(true)), "initTray answers true");
        Check(CallHost("isForeground").value.isBool(), "isForeground answers a boolean");
        Check(CallHost("openSettings") == Answer::notImplemented(), "an unknown method is not implemented");
        Check(CallHost("setSkipTaskbar", Value("yes")) == Answer::success(), "a wrong argument kind is no error");
        Check(HasTaskbarButton(MainWindow()), "a wrong argument kind counts as false");
    });
    s.act("malformed messages get an error", [] {
        // These go through CallHostRaw because CallHost can only produce well-formed messages. The
        // first is empty, so the host also meets a size of 0.
        for (const Bytes& bad : {Bytes{}, Bytes{0x09, 'i', 'n'}, Bytes{0x02, 'h', 'i', 0x63}, Bytes{0x01, 'x', 0, 0}}) {
            const Answer a = CallHostRaw(bad);
            Check(a.kind == Answer::Kind::error && !a.message.empty(), "error answer");
        }
    });
    s.act("close the window", [] { PostMessageW(MainWindow(), WM_CLOSE, 0, 0); });
    s.add("the close becomes windowCloseRequested and the window stays", [](DWORD) {
        if (EventCount("windowCloseRequested") == 0)
            return false;
        Check(IsWindow(MainWindow()) && IsWindowVisible(MainWindow()), "the window is still open");
        return true;
    });
    s.act("minimise from the system menu", [] { PostMessageW(MainWindow(), WM_SYSCOMMAND, SC_MINIMIZE, 0); });
    s.add("the command becomes windowMinimizeRequested and the window stays", [](DWORD elapsed) {
        // The wait of 200 ms leaves the host time to minimise after sending its event; checking as
        // soon as the event arrives could miss that.
        if (EventCount("windowMinimizeRequested") == 0 || elapsed < 200)
            return false;
        Check(!IsIconic(MainWindow()), "not minimised by the host");
        return true;
    });
    s.act("performMinimize minimises without an event", [] {
        CallHostExpectingNothing("performMinimize");
        Check(IsIconic(MainWindow()) != FALSE, "minimised");
    });
    // An unwanted event may come late, so the count is taken after this pause. It is still 1 from
    // the system-menu step before.
    s.pause(300);
    s.act("showFromTray restores it to the front", [] {
        Check(EventCount("windowMinimizeRequested") == 1, "no event for performMinimize");
        CallHostExpectingNothing("showFromTray");
        HWND main = MainWindow();
        Check(!IsIconic(main) && IsWindowVisible(main), "restored");
        Check(GetForegroundWindow() == main, "in front");
        Check(CallHost("isForeground") == Answer::success(Value(true)), "isForeground is true");
    });
    s.act("quitApp posts the close", [] {
        CallHostExpectingNothing("quitApp");
        // The call is made from a timer handler of the view, a child of the window being closed,
        // so the host may only post the close and must return here first.
        Check(IsWindow(MainWindow()) != FALSE, "the window outlives the channel call");
    });
    AddExit(s, "the program ends");
}

void TrayScenario(Scenario& s)
{
    AddFirstSteps(s);
    s.act("hideToTray hides the window and its taskbar button", [] {
        CallHostExpectingNothing("hideToTray");
        HWND main = MainWindow();
        Check(!IsWindowVisible(main), "hidden");
        Check((ExStyle(main) & WS_EX_TOOLWINDOW) && !(ExStyle(main) & WS_EX_APPWINDOW), "tool window");
        Check(CallHost("isForeground") == Answer::success(Value(false)), "a hidden window is not in front");
    });
    s.act("click the tray icon", [] {
        PostTray(WM_LBUTTONUP);
        PostTray(WM_LBUTTONDBLCLK);
        PostTray(WM_MOUSEMOVE);
    });
    s.add("each release and double click sends trayActivate", [](DWORD elapsed) {
        // The wait gives a wrong event time to arrive. The total of 2 also covers the mouse move,
        // which must send nothing; a third event would keep this false until the step times out.
        return elapsed > 200 && EventCount("trayActivate") == 2 && EventTotal() == 2;
    });
    s.act("showFromTray brings it back with its button", [] {
        CallHostExpectingNothing("showFromTray");
        HWND main = MainWindow();
        Check(IsWindowVisible(main) && HasTaskbarButton(main), "visible with a taskbar button");
        Check(GetForegroundWindow() == main, "in front");
    });
    s.act("the taskbar button of a visible window", [] {
        HWND main = MainWindow();
        CallHostExpectingNothing("setSkipTaskbar", Value(true));
        Check(IsWindowVisible(main) && (ExStyle(main) & WS_EX_TOOLWINDOW), "visible without a button");
        CallHostExpectingNothing("setSkipTaskbar", Value(false));
        Check(IsWindowVisible(main) && HasTaskbarButton(main), "visible with a button");
    });
    s.act("open the tray menu and pick its second entry", [] {
        // Nothing is highlighted when the menu opens: the first Down selects the first entry, the
        // second Down the second, and Return picks it.
        DriveMenuWith({VK_DOWN, VK_DOWN, VK_RETURN});
        PostTray(WM_RBUTTONUP);
    });
    s.add("the pick sends trayAction island", [](DWORD) {
        if (EventCount("trayAction") == 0)
            return false;
        const auto& e = theEngine->messenger.events.back();
        Check(e.method == "trayAction" && e.argument == Value("island"), "trayAction \"island\"");
        // The step also waits for the menu to close, so that the next one does not send its keys
        // to this menu.
        return !MenuOpen();
    });
    s.act("open the menu with the context-menu key and dismiss it", [] {
        DriveMenuWith({VK_ESCAPE});
        PostTray(WM_CONTEXTMENU);
    });
    s.add("a dismissed menu sends nothing", [](DWORD elapsed) {
        // An emptied key list proves that the menu was really open. Without that condition, a menu
        // that never appeared would count as a dismissed one.
        if (elapsed < 500 || MenuOpen() || !menuKeys.empty())
            return false;
        Check(EventCount("trayAction") == 1, "no second trayAction");
        return true;
    });
    s.act("the island region covers the client area", [] {
        HWND main = MainWindow();
        CallHostExpectingNothing("setFloatingIslandMode", Value(true));
        // GetWindowRgn copies into a region that already exists, so an empty one is made first.
        // ERROR as its result means that the window has no region.
        HRGN region = CreateRectRgn(0, 0, 0, 0);
        Check(GetWindowRgn(main, region) != ERROR, "a region is set");
        RECT box{};
        GetRgnBox(region, &box);
        const RECT client = ClientInWindow(main);
        Check(SameRect(box, client), "region " + Describe(box) + " is the client area " + Describe(client));
        const int midX = (client.left + client.right) / 2, midY = (client.top + client.bottom) / 2;
        // A region leaves out its right and bottom edges, so the last column is right - 1 and the
        // last row bottom - 1. The points lie in the middle of the sides because the corners are
        // cut away.
        Check(PtInRegion(region, client.right - 1, midY) && PtInRegion(region, midX, client.bottom - 1),
              "the last column and row are inside");
        Check(!PtInRegion(region, client.left + 1, client.top + 1), "the corners are rounded");
        DeleteObject(region);
    });
    s.act("the region follows a resize", [] {
        HWND main = MainWindow();
        // SetWindowPos delivers the size messages before it returns, so the region can be compared
        // at once, without a waiting step.
        SetWindowPos(main, nullptr, 50, 40, 900, 600, SWP_NOZORDER | SWP_NOACTIVATE);
        HRGN region = CreateRectRgn(0, 0, 0, 0);
        GetWindowRgn(main, region);
        RECT box{};
        GetRgnBox(region, &box);
        DeleteObject(region);
        Check(SameRect(box, ClientInWindow(main)), "region " + Describe(box) + " after the resize");
    });
    s.act("leaving island mode removes the region", [] {
        CallHostExpectingNothing("setFloatingIslandMode", Value(false));
        HRGN region = CreateRectRgn(0, 0, 0, 0);
        Check(GetWindowRgn(MainWindow(), region) == ERROR, "no region");
        DeleteObject(region);
    });
    s.act("a restarted shell gets the tray icon back", [] {
        NOTIFYICONDATAW nid{};
        nid.cbSize = sizeof nid;
        nid.hWnd = MainWindow();
        nid.uID = kTrayId;
        Shell_NotifyIconW(NIM_DELETE, &nid);  // the shell forgot it
        Check(!TrayIconPresent(), "icon gone");
        // This is the message the shell broadcasts when its taskbar is created. Together with the
        // deletion above it plays a restart of the shell without one taking place.
        SendMessageW(MainWindow(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
        Check(TrayIconPresent(), "icon back");
    });
    s.act("a cancelled end of session changes nothing", [] {
        HWND main = MainWindow();
        Check(SendMessageW(main, WM_QUERYENDSESSION, 0, 0) != 0, "the session may end");
        Check(!TrayIconPresent(), "the icon is removed while the session ends");
        // FALSE in wparam says that the session does not end after all. The host has to undo its
        // preparations: the icon returns, and the close posted below must ask the application
        // again instead of ending the program.
        SendMessageW(main, WM_ENDSESSION, FALSE, 0);
        Check(TrayIconPresent(), "the icon is back after the cancel");
        PostMessageW(main, WM_CLOSE, 0, 0);
    });
    s.add("a close asks the application again", [](DWORD) {
        if (EventCount("windowCloseRequested") == 0)
            return false;
        Check(IsWindow(MainWindow()) != FALSE, "the window stays");
        return true;
    });
    s.act("the end of the session", [] {
        HWND main = MainWindow();
        const std::size_t before = EventTotal();
        SendMessageW(main, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF);
        SendMessageW(main, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
        Check(!TrayIconPresent(), "the icon is removed");
        Check(EventTotal() == before, "nothing is sent");
        // The same message was only a request two steps earlier; after a confirmed end of session
        // it must close the window without asking, which the exit step waits for.
        PostMessageW(main, WM_CLOSE, 0, 0);
    });
    AddExit(s, "the close after the end of the session ends the program");
}

// A map argument of integers.
Value Ints(std::initializer_list<std::pair<const char*, int>> entries)
{
    Value::Map m;
    for (const auto& [k, v] : entries)
        m.emplace_back(k, Value(v));
    return Value(std::move(m));
}

RECT ClientOnScreen(HWND w)
{
    RECT client{};
    GetClientRect(w, &client);
    MapWindowPoints(w, nullptr, reinterpret_cast<POINT*>(&client), 2);
    return client;
}

// Turns an entry of position and size into edges: x 360, y 0, width 560 and height 56 become 360,
// 0, 920, 56. A missing number ends the test; one that is not an integer counts as -1 and shows up
// in the comparison.
RECT RectEntry(const Value& state, const char* key)
{
    const Value* r = state.find(key);
    Check(r && r->find("x") && r->find("y") && r->find("width") && r->find("height"), std::string("an entry ") + key);
    const auto get = [r](const char* name) { return static_cast<LONG>(r->find(name)->asInt().value_or(-1)); };
    return RECT{get("x"), get("y"), get("x") + get("width"), get("y") + get("height")};
}

bool Flag(const Value& state, const char* key)
{
    const Value* v = state.find(key);
    Check(v && v->isBool(), std::string("a flag ") + key);
    // The check above has ended the process if the value is no boolean, so the optional can be
    // read without another test.
    return *v->asBool();
}

Value WindowState()
{
    const Answer a = CallHost("getWindowState");
    Check(a.isSuccess() && a.value.isMap(), "getWindowState answers a map");
    return a.value;
}

// Remembered in the first step and compared in the last, to show that none of the window
// operations between them replaces or moves the view.
HWND viewAtStart = nullptr;

// The window control the application uses while hosted, at 96 DPI (logical is physical).
void WindowScenario(Scenario& s)
{
    AddFirstSteps(s);
    s.act("the state of the window", [] {
        viewAtStart = theEngine->view;
        const Value state = WindowState();
        Check(Flag(state, "visible") && !Flag(state, "minimized") && !Flag(state, "maximized"), "shown, normal");
        const RECT bounds = RectEntry(state, "bounds");
        // The state reports the client area on the screen and not the outer frame. setWindowBounds
        // uses the same measure, so bounds that are read can be set again unchanged.
        Check(SameRect(bounds, ClientOnScreen(MainWindow())), "bounds " + Describe(bounds) + " are the client area");
        MONITORINFO info{};
        info.cbSize = sizeof info;
        GetMonitorInfoW(MonitorFromWindow(MainWindow(), MONITOR_DEFAULTTOPRIMARY), &info);
        Check(SameRect(RectEntry(state, "workArea"), info.rcWork), "the work area");
    });
    s.act("the island's bounds place the client area", [] {
        CallHostExpectingNothing("setWindowBounds", Ints({{"x", 360}, {"y", 0}, {"width", 560}, {"height", 56}}));
        const RECT client = ClientOnScreen(MainWindow());
        // The right edge is 360 + 560 = 920. With the client area at y = 0, a caption lies above
        // the top of the screen.
        Check(SameRect(client, RECT{360, 0, 920, 56}), "client area " + Describe(client));
        RECT view{};
        GetClientRect(theEngine->view, &view);
        Check(view.right == 560 && view.bottom == 56, "the view follows the client area");
        Check(!CallHost("setWindowBounds", Ints({{"x", 1}})).isSuccess(), "bounds without a size are refused");
    });
    s.act("always on top, on and off", [] {
        CallHostExpectingNothing("setAlwaysOnTop", Value(true));
        Check((ExStyle(MainWindow()) & WS_EX_TOPMOST) != 0, "topmost");
        CallHostExpectingNothing("setAlwaysOnTop", Value(false));
        Check(!(ExStyle(MainWindow()) & WS_EX_TOPMOST), "not topmost");
    });
    s.act("a fixed frame and back", [] {
        CallHostExpectingNothing("setResizable", Value(false));
        Check(!(GetWindowLongPtrW(MainWindow(), GWL_STYLE) & WS_THICKFRAME), "no sizing frame");
        CallHostExpectingNothing("setResizable", Value(true));
        Check((GetWindowLongPtrW(MainWindow(), GWL_STYLE) & WS_THICKFRAME) != 0, "a sizing frame");
    });
    s.act("the minimum size is the client's", [] {
        CallHostExpectingNothing("setMinimumSize", Ints({{"width", 960}, {"height", 600}}));
        RECT window{};
        GetWindowRect(MainWindow(), &window);
        const RECT client = ClientOnScreen(MainWindow());
        MINMAXINFO info{};
        // The system sends this message while a window is sized. Sending it by hand reads the
        // host's limit directly, without dragging a border.
        SendMessageW(MainWindow(), WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
        // The limit applies to the outer window, so the frame, outer size minus client size, is
        // added to it. A frame 8 pixels wide in all would make the expected width 968.
        const LONG frameX = (window.right - window.left) - (client.right - client.left);
        const LONG frameY = (window.bottom - window.top) - (client.bottom - client.top);
        Check(info.ptMinTrackSize.x == 960 + frameX && info.ptMinTrackSize.y == 600 + frameY,
              "minimum track size " + std::to_string(info.ptMinTrackSize.x) + "x" + std::to_string(info.ptMinTrackSize.y));
    });
    s.act("maximised and back", [] {
        CallHostExpectingNothing("maximizeWindow");
        Check(IsZoomed(MainWindow()) && Flag(WindowState(), "maximized"), "maximised");
        CallHostExpectingNothing("unmaximizeWindow");
        Check(!IsZoomed(MainWindow()) && !Flag(WindowState(), "maximized"), "restored");
    });
    s.act("minimised and back", [] {
        CallHostExpectingNothing("performMinimize");
        Check(IsIconic(MainWindow()) && Flag(WindowState(), "minimized"), "minimised");
        CallHostExpectingNothing("restoreWindow");
        Check(!IsIconic(MainWindow()) && !Flag(WindowState(), "minimized"), "restored");
        // Changes the application asks for must not come back to it as requests. The total covers
        // the whole scenario, so the operations before this one are checked too.
        Check(EventTotal() == 0, "the host asked the application nothing");
    });
    s.act("the embedded view is the one from the start", [] {
        Check(theEngine->view == viewAtStart && IsWindow(viewAtStart) && GetParent(viewAtStart) == MainWindow(),
              "the same view, still in the main window");
        CallHostExpectingNothing("quitApp");
    });
    AddExit(s, "the program ends");
}

// Toast geometry at 96 DPI on the main window's monitor.
RECT ExpectedToast()
{
    MONITORINFO info{};
    info.cbSize = sizeof info;
    GetMonitorInfoW(MonitorFromWindow(MainWindow(), MONITOR_DEFAULTTOPRIMARY), &info);
    const RECT& w = info.rcWork;
    // The toast is 352 by 92 and keeps 18 pixels from the right and bottom of the work area. A
    // work area of 1920 by 1040 gives 1550, 930, 1902, 1022.
    return RECT{w.right - 18 - 352, w.bottom - 18 - 92, w.right - 18, w.bottom - 18};
}

RECT ToastRect()
{
    RECT r{};
    GetWindowRect(ToastWindow(), &r);
    return r;
}

bool ToastShown()
{
    return ToastWindow() && IsWindowVisible(ToastWindow());
}

Value Notification(const char* title, const char* body, const char* peer)
{
    Value::Map m;
    m.emplace_back("title", Value(title));
    m.emplace_back("body", Value(body));
    // A null peer leaves the entry out altogether, which is not the same message as one with an
    // empty peer.
    if (peer)
        m.emplace_back("peerId", Value(peer));
    return Value(std::move(m));
}

// Compared exactly with pixels read from the screen, so a change to the toast's colours has to be
// repeated here.
constexpr COLORREF kBackground = RGB(14, 16, 25);
constexpr COLORREF kHighlight = RGB(40, 41, 75);

// The close box in the toast's client coordinates at 96 DPI.
constexpr RECT kCloseBox{320, 10, 342, 32};

// A screen point inside the close box's highlight, clear of the "×".
POINT CloseBoxPoint()
{
    const RECT t = ToastRect();
    // Two pixels in from the left and half way down the 22-pixel box, at 322,21 in the toast. For
    // a toast at 1550,930 that is the screen point 1872,951.
    return POINT{t.left + kCloseBox.left + 2, t.top + kCloseBox.top + 11};
}

bool PixelIs(POINT p, COLORREF want)
{
    return ScreenPixel(p.x, p.y) == want;
}

// Shared by separate steps, because the elapsed time a step receives starts again at zero with
// each step.
DWORD toastShownAt = 0;

void ToastScenario(Scenario& s)
{
    AddFirstSteps(s);
    s.act("a toast appears at the bottom right of the work area", [] {
        // Taken before the call, so the check below can tell whether showing the toast moved the
        // focus.
        HWND before = GetForegroundWindow();
        CallHostExpectingNothing("showNotification",
                                 Notification("Анна", "Привет! Это длинное сообщение, чтобы проверить перенос строк "
                                                      "и многоточие в конце последней видимой строки тоста.",
                                              "peer-42"));
        Check(ToastShown(), "the toast is shown");
        Check(SameRect(ToastRect(), ExpectedToast()), "toast at " + Describe(ToastRect()));
        Check((ExStyle(ToastWindow()) & WS_EX_TOPMOST) && (ExStyle(ToastWindow()) & WS_EX_NOACTIVATE), "topmost");
        Check(GetForegroundWindow() == before, "the toast takes no focus");
    });
    // Painting happens later, in the message loop, so the pixels are polled rather than checked
    // straight after the call. The point in the close box must be dark too, since nothing has
    // pointed at it yet.
    s.add("it is painted dark", [](DWORD) {
        const RECT t = ToastRect();
        return PixelIs(POINT{t.left + 200, t.top + 5}, kBackground) && PixelIs(CloseBoxPoint(), kBackground);
    });
    s.act("point at the close box", [] {
        PointAtToast(100, 40);
        PointAtToast(kCloseBox.left + 5, kCloseBox.top + 5);
    });
    s.add("the close box lights up", [](DWORD) { return PixelIs(CloseBoxPoint(), kHighlight); });
    // The box begins at x = 320, so 319 is the nearest column outside it. The later steps use its
    // last row, 31, and its top right corner, 341,10, so each edge of the hit area is tested
    // exactly.
    s.act("point beside it", [] { PointAtToast(kCloseBox.left - 1, kCloseBox.top + 5); });
    s.add("the light goes out", [](DWORD) { return PixelIs(CloseBoxPoint(), kBackground); });
    s.act("point at it and leave the toast", [] {
        PointAtToast(kCloseBox.left + 5, kCloseBox.bottom - 1);
        PointerLeftToast();
    });
    s.add("the light goes out as the pointer leaves", [](DWORD elapsed) {
        // Before the posted messages are handled the box is still dark from the step before, so an
        // immediate look would prove nothing.
        return elapsed > 200 && PixelIs(CloseBoxPoint(), kBackground);
    });
    s.act("click the close box", [] { ClickToast(kCloseBox.right - 1, kCloseBox.top); });
    s.add("the toast goes and nothing is sent", [](DWORD elapsed) {
        if (elapsed < 300 || ToastShown())
            return false;
        Check(EventTotal() == 0, "no event");
        return true;
    });
    s.act("a toast while the window is in the tray", [] {
        CallHostExpectingNothing("hideToTray");
        CallHostExpectingNothing("showNotification", Notification("", "", nullptr));
        Check(ToastShown(), "shown");
        // The window is hidden at this point but still has a position, and its monitor decides
        // where the toast goes.
        Check(SameRect(ToastRect(), ExpectedToast()), "on the hidden window's monitor");
    });
    s.act("click its body", [] { ClickToast(100, 60); });
    s.add("the window comes back and notificationClicked carries an empty peer", [](DWORD) {
        if (EventCount("notificationClicked") == 0)
            return false;
        // The notification had no peerId entry; the click must still carry a string, an empty one.
        Check(theEngine->messenger.events.back().argument == Value(""), "peer id \"\"");
        Check(!ToastShown(), "the toast is hidden");
        HWND main = MainWindow();
        Check(IsWindowVisible(main) && HasTaskbarButton(main), "shown with its button");
        return true;
    });
    s.act("a toast", [] {
        CallHostExpectingNothing("showNotification", Notification("Первый", "", "a"));
    });
    // Both toasts use one window. If the first one's time were not started afresh, it would hide
    // the second about 2.6 seconds after it appeared, well before the 4.3 seconds checked below.
    s.pause(2000);
    s.act("a second toast two seconds later", [] {
        CallHostExpectingNothing("showNotification", Notification("Второй", "", "b"));
        toastShownAt = GetTickCount();
    });
    s.add("stays its own 4.6 seconds", [](DWORD) {
        const DWORD age = GetTickCount() - toastShownAt;
        // Stops 300 ms short of 4.6 seconds, to allow for coarse timers. The step needs its own
        // limit of 6000 ms because the default of 3000 is shorter than the wait, and the next step
        // gives the toast until about 5.8 seconds to go.
        if (age < 4300) {
            Check(ToastShown(), "still shown after " + std::to_string(age) + " ms");
            return false;
        }
        return true;
    }, 6000);
    s.add("and then hides itself", [](DWORD) { return !ToastShown(); }, 1500);
    s.act("quitApp hides a shown toast", [] {
        CallHostExpectingNothing("showNotification", Notification("Третий", "", "c"));
        Check(ToastShown(), "shown");
        CallHostExpectingNothing("quitApp");
        // Checked in the same step, so the toast has to be hidden during the call itself and not
        // later by the posted close.
        Check(!ToastShown(), "hidden by quitApp");
    });
    AddExit(s, "the program ends");
}

LRESULT CALLBACK ViewProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    QelEngine* e = theEngine;
    if (message == WM_TIMER && e) {
        if (wparam == kFrameTimer) {
            // System timers repeat; stopping it makes one request produce one frame.
            KillTimer(window, kFrameTimer);
            InvalidateRect(window, nullptr, TRUE);
            if (e->frames++ == 0 && e->scenario) {
                // Recorded before the callbacks below run, since those are how the host learns of
                // the frame and may show its window.
                e->scenario->hiddenBeforeFirstFrame = !IsWindowVisible(MainWindow());
                e->scenario->trayBeforeFirstFrame = TrayIconPresent();
                // The application's first call, made while it starts, before its first frame.
                Check(CallHost("initTray") == Answer::success(Value(true)),
                      "the host's end of the channel answers the application's first call");
                e->scenario->start(window);
            }
            // The list is moved out first, so a callback that registers another one adds it to the
            // fresh list for the next frame and does not disturb this loop.
            auto callbacks = std::move(e->frameCallbacks);
            e->frameCallbacks.clear();
            for (auto& [cb, user] : callbacks)
                cb(user);
            return 0;
        }
        if (wparam == kStepTimer) {
            e->scenario->tick();
            return 0;
        }
        // While no menu is up this falls through to the default handling and the timer keeps
        // running, so the keys cannot be posted too early and reach the main window as ordinary
        // input.
        if (wparam == kMenuTimer && MenuOpen()) {
            KillTimer(window, kMenuTimer);
            for (WPARAM key : menuKeys)
                PostMessageW(MainWindow(), WM_KEYDOWN, key, 0);
            menuKeys.clear();
            return 0;
        }
    }
    if (message == WM_PAINT) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(window, &ps);
        HBRUSH brush = CreateSolidBrush(RGB(8, 9, 14));
        FillRect(dc, &ps.rcPaint, brush);
        DeleteObject(brush);
        EndPaint(window, &ps);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// Maps the names accepted after "--scenario" to the functions that list their steps. The name
// "refuse" is not here, because qel_engine_create deals with it before any engine exists.
const std::map<std::string, void (*)(Scenario&)> kScenarios{
    {"startup", StartupScenario},
    {"tray", TrayScenario},
    {"toast", ToastScenario},
    {"window", WindowScenario},
};

}  // namespace

// When what is ready, as in the real engine (embedding/qel_embedding.cpp), so that a host that
// asks too early fails here as it would there:
// - after create there is no view: its window is 0;
// - start returns with the view's window made (the host embeds it at once), hidden until the
//   engine shows it; the device pixel ratio is known from create on;
// - a frame comes only from the host's loop, a while after one was asked for;
// - the application's end of "qel/desktop" is installed by its start-up, which only the host's
//   loop runs: a host event sent before the first frame finds no handler and is lost (its
//   callback gets no data); the application's first call ("initTray") comes after start has
//   returned and before the first frame.
extern "C" {

QelEngine* qel_engine_create(const QelProject* project)
{
    // One engine at a time: the window procedure and the helpers reach it through a global, so a
    // second create returns null until the first engine is destroyed.
    if (theEngine || !project)
        return nullptr;
    auto engine = std::make_unique<QelEngine>();
    engine->assetsPath = project->assets_path ? project->assets_path : "";
    engine->codePath = project->code_path ? project->code_path : "";
    for (int i = 0; i < project->argc; ++i)
        engine->args.emplace_back(project->argv[i] ? project->argv[i] : "");
    if (!logFile) {
        wchar_t path[MAX_PATH];
        // The result is 0 when the variable is not set, and the log then stays on the standard
        // output. The file is opened for appending, so several runs can share one log.
        if (GetEnvironmentVariableW(L"QEL_TEST_LOG", path, MAX_PATH))
            logFile = _wfopen(path, L"a");
    }
    std::string name;
    // Stops one short of the end, so a final "--scenario" without a name is ignored. If the option
    // is given twice, the last one counts.
    for (std::size_t i = 0; i + 1 < engine->args.size(); ++i)
        if (engine->args[i] == "--scenario")
            name = engine->args[i + 1];
    if (name == "refuse") {
        Log("ok: the engine refuses to start");
        return nullptr;
    }
    if (!name.empty()) {
        const auto it = kScenarios.find(name);
        if (it == kScenarios.end())
            Fail("no scenario " + name);
        engine->scenario = std::make_unique<Scenario>();
        // Only lists the steps. There is no view yet, so a builder must not look at windows or
        // call the host outside its step functions.
        it->second(*engine->scenario);
    }
    // Ownership passes to the caller, who gives it back through qel_engine_destroy; the global is
    // only a second pointer to the same object.
    theEngine = engine.release();
    return theEngine;
}

void qel_engine_destroy(QelEngine* engine)
{
    if (!engine)
        return;
    // The view goes first, while the engine still exists, because its window procedure uses the
    // engine. Its timers end with it, so no step can run after the delete below.
    if (engine->view)
        DestroyWindow(engine->view);
    if (engine == theEngine)
        theEngine = nullptr;
    delete engine;
}

int qel_engine_run(QelEngine* engine)
{
    if (!qel_engine_start(engine, 800, 600))
        return 1;
    MSG message;
    // Zero means WM_QUIT and -1 an error; testing for more than 0 ends the loop on both.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}

int qel_engine_start(QelEngine* engine, int width, int height)
{
    if (!engine)
        return 0;
    // A second start is a success that keeps the existing view; its width and height are then
    // ignored.
    if (engine->view)
        return 1;
    WNDCLASSW wc{};
    wc.lpfnWndProc = ViewProc;
    wc.hInstance = ThisLibrary();
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = L"QelStandInView";
    RegisterClassW(&wc);
    // The parent is the message-only window, so the view is not on the screen despite WS_VISIBLE.
    // Once the host moves it into its own window it shows along with that window.
    engine->view = CreateWindowExW(0, wc.lpszClassName, L"", WS_CHILD | WS_VISIBLE, 0, 0, width, height, HWND_MESSAGE,
                                   nullptr, wc.hInstance, nullptr);
    return engine->view != nullptr;
}

uintptr_t qel_engine_view_window(QelEngine* engine)
{
    return engine ? reinterpret_cast<uintptr_t>(engine->view) : 0;
}

double qel_engine_device_pixel_ratio(QelEngine*)
{
    // Keeps logical and physical pixels equal, which the fixed coordinates in the scenarios rely
    // on.
    return 1.0;
}

// Asking again before the frame has come restarts the same timer, so several requests close
// together give one frame, 150 ms after the last. A request made before the view exists is
// dropped.
void qel_engine_schedule_frame(QelEngine* engine)
{
    // A frame takes a while to come, as with a real engine starting up.
    if (engine && engine->view)
        SetTimer(engine->view, kFrameTimer, 150, nullptr);
}

// Registering does not ask for a frame; the callback waits until one is scheduled separately.
void qel_engine_on_next_frame(QelEngine* engine, QelFrameCallback callback, void* user_data)
{
    if (engine && callback)
        engine->frameCallbacks.emplace_back(callback, user_data);
}

int qel_engine_handle_window_message(QelEngine*, uintptr_t, uint32_t, uintptr_t, intptr_t, intptr_t*)
{
    // Claims no message and leaves the result untouched, so the host's own handling is what the
    // scenarios test.
    return 0;
}

void qel_engine_reload_system_fonts(QelEngine*) {}

QelMessenger* qel_engine_messenger(QelEngine* engine)
{
    // The messenger is a member of the engine, so the pointer must not be used after
    // qel_engine_destroy.
    return engine ? &engine->messenger : nullptr;
}

void qel_messenger_send(QelMessenger* messenger, const char* channel, const uint8_t* data, size_t size,
                        QelReplyCallback callback, void* user_data)
{
    if (!messenger || !channel || std::string(channel) != "qel/desktop") {
        // An absent callback is allowed everywhere in this function; a present one is called
        // exactly once before the function returns, with null and 0 when nobody received the
        // message.
        if (callback)
            callback(nullptr, 0, user_data);
        return;
    }
    // Decoded before the test for the first frame, so a malformed event fails the run even at a
    // time when a good one would merely be lost.
    const auto call = qel::channel::decodeMethodCall(data, size);
    if (!call.ok())
        Fail("the host sent a malformed event: " + call.error);
    if (theEngine && theEngine->frames == 0) {
        Log("lost before the first frame: " + call.value->method);
        if (callback)
            callback(nullptr, 0, user_data);
        return;
    }
    messenger->events.push_back(*call.value);
    Log("event: " + call.value->method);
    if (callback) {
        const Bytes answer = qel::channel::encodeAnswer(Answer::success());
        // The answer is a local buffer, so the callback has to copy the bytes if it wants to keep
        // them.
        callback(answer.data(), answer.size(), user_data);
    }
}

void qel_messenger_set_handler(QelMessenger* messenger, const char* channel, QelMessageHandler handler,
                               void* user_data)
{
    if (!messenger || !channel)
        return;
    // A later handler replaces the earlier one for the same channel, and a null handler removes
    // it, after which CallHostRaw fails its check that the host listens.
    if (handler)
        messenger->host[channel] = QelMessenger::Handler{handler, user_data};
    else
        messenger->host.erase(channel);
}

void qel_reply_send(QelReply* reply, const uint8_t* data, size_t size)
{
    if (!reply)
        return;
    // Runs the caller's callback directly, so the data has to stay valid only during this call.
    // The reply is deleted afterwards and must not be sent twice.
    reply->deliver(data, size);
    delete reply;
}

}  // extern "C"
