#include "qel_embedding.h"

#include "bench_trace.h"
#include "engine_root.h"
#include "base/log_service.h"
#include "base/spawn.h"
#include "core/app_root.h"
#include "desktop/desktop_window_service.h"
#include "desktop/host_link.h"
#include "desktop/notification_service.h"
#include "screens/register_screens.h"
#include "shell/hosted_window_control.h"
#include "shell/main_window.h"
#include "shell/messenger_app.h"
#include "shell/navigation.h"
#include "shell/qt_window_control.h"
#include "shell/toolkit_translations.h"
#include "theme/app_theme.h"

#include <QApplication>
#include <QEventLoop>
#include <QHash>
#include <QLocale>
#include <QPointer>
#include <QTimer>
#include <QWindow>

#include <QCoro/QCoroTask>

#ifdef Q_OS_UNIX
#include <QSocketNotifier>

#include <csignal>
#include <unistd.h>
#endif

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

struct QelReply {
    std::function<void(const QByteArray&)> send;
    bool done = false;
};

// Both directions of the host messenger; it is also the application's HostLink.
struct QelMessenger : public qel::HostLink {
    struct HostHandler {
        QelMessageHandler fn = nullptr;
        void* user = nullptr;
    };
    QHash<QString, HostHandler> hostHandlers;  // application -> host
    QHash<QString, Handler> appHandlers;       // host -> application

    void send(const QString& channel, const QByteArray& message, Reply reply) override
    {
        const auto it = hostHandlers.constFind(channel);
        if (it == hostHandlers.cend() || !it->fn) {
            reply(QByteArray());  // no host end: the caller takes its fallback
            return;
        }
        auto* r = new QelReply{[reply](const QByteArray& a) { reply(a); }};
        const QByteArray name = channel.toUtf8();
        it->fn(name.constData(), reinterpret_cast<const uint8_t*>(message.constData()), size_t(message.size()), r, it->user);
    }

    void setHandler(const QString& channel, Handler handler) override
    {
        if (handler)
            appHandlers.insert(channel, std::move(handler));
        else
            appHandlers.remove(channel);
    }
};

struct QelEngine {
    std::unique_ptr<QApplication> app;
    std::unique_ptr<qel::AppRoot> root;
    std::unique_ptr<qel::MainWindow> window;
    QelMessenger messenger;
    // While hosted: the host's window is the window.
    std::unique_ptr<qel::HostedWindowControl> hostedControl;
    std::vector<std::pair<QelFrameCallback, void*>> frameCallbacks;
    bool started = false;
    int argc = 0;
    std::vector<std::string> args;
    std::vector<char*> argv;
};

namespace {

// Set by the termination signal, read on the main thread.
std::atomic<bool> g_endRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

class FrameWatcher : public QObject {
public:
    explicit FrameWatcher(QelEngine* engine) : _engine(engine) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Once the program is asked to end, a paint only holds the end back: the termination
        // pipe is polled after the events already queued, and on a loaded machine the sign-in
        // screen's first paint took as long as the whole end may. A widget paints for an update
        // request, its native window for an exposure.
        const QEvent::Type type = event->type();
        if ((type == QEvent::UpdateRequest || type == QEvent::Expose) && g_endRequested.load(std::memory_order_relaxed))
            return true;
        if (type == QEvent::Show && watched == _engine->window.get())
            if (QWindow* native = _engine->window->windowHandle())
                native->installEventFilter(this);
        if (type == QEvent::Paint && !_engine->frameCallbacks.empty()) {
            // Run after this paint has finished.
            QTimer::singleShot(0, _engine->window.get(), [e = _engine] {
                auto callbacks = std::move(e->frameCallbacks);
                e->frameCallbacks.clear();
                for (auto& [cb, user] : callbacks)
                    cb(user);
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QelEngine* _engine;
};

// `hosted`: the view lives inside the host's window, which sizes, shows and activates it.
QCoro::Task<> startApplication(QelEngine* engine, bool hosted)
{
    using namespace qel;
    AppRoot& root = *engine->root;
    co_await root.start();
    Log::info(QStringLiteral("App"), QStringLiteral("Starting Qel Messenger..."));

    MainWindow* window = engine->window.get();
    if (hosted) {
        window->show();
    } else {
        window->applyStartGeometry();
        QTimer::singleShot(0, window, [window] {
            window->show();
            window->raise();
            window->activateWindow();
        });
    }

    DesktopWindowService& desktop = root.desktop();
    desktop.setHostLink(&engine->messenger);
    if (hosted)
        engine->hostedControl = std::make_unique<HostedWindowControl>(engine->messenger, window);
    desktop.setWindowControl(hosted ? static_cast<WindowControl*>(engine->hostedControl.get()) : window->windowControl());
    window->setCloseRequestHandler([d = &desktop] { spawn(d->handleCloseRequest(), QStringLiteral("close")); });
    window->setDestroyedOutsideHandler([d = &desktop] { spawn(d->quitCompletely(), QStringLiteral("window destroyed")); });
    root.notifications().setAlertSound([] { QApplication::beep(); });
    co_await desktop.init();

    window->mount(new MessengerApp(root, [&root](Navigator& nav) { registerScreens(ScreenContext{root, nav}); }));
}

#ifdef Q_OS_UNIX
int g_terminationPipe[2] = {-1, -1};
volatile std::sig_atomic_t g_terminationRequests = 0;

void onTermination(int signal)
{
    // A second request while the first is being served ends the process the default way.
    g_terminationRequests = g_terminationRequests + 1;
    g_endRequested.store(true, std::memory_order_relaxed);
    if (g_terminationRequests > 1) {
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
    }
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_terminationPipe[1], &byte, 1);
}

// SIGTERM and SIGINT end the program as the close button does (everything pending is written
// first); the signal handler only wakes the event loop.
void quitOnTermination(QelEngine* engine)
{
    if (::pipe(g_terminationPipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(g_terminationPipe[0], QSocketNotifier::Read, engine->app.get());
    QObject::connect(notifier, &QSocketNotifier::activated, engine->app.get(), [engine, notifier] {
        char byte = 0;
        [[maybe_unused]] const ssize_t read = ::read(g_terminationPipe[0], &byte, 1);
        notifier->setEnabled(false);
        qel::spawn(engine->root->desktop().quitCompletely(), QStringLiteral("termination"));
    });
    struct sigaction action {};
    action.sa_handler = onTermination;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}
#endif

// Runs the root's shutdown to its end in a local event loop: pending preferences and local-store
// writes reach the disk before the root and then the application object go.
void shutDown(QelEngine* engine)
{
    if (!engine->root)
        return;
    QEventLoop loop;
    bool done = false;
    auto run = [](qel::AppRoot* root, bool* finished, QEventLoop* waiting) -> QCoro::Task<> {
        try {
            co_await root->shutdown();
        } catch (...) {
        }
        *finished = true;
        waiting->quit();
    };
    qel::spawn(run(engine->root.get(), &done, &loop), QStringLiteral("shutdown"));
    if (!done)
        loop.exec();
}

}  // namespace

qel::AppRoot* qel::engineRoot(QelEngine* engine)
{
    return engine ? engine->root.get() : nullptr;
}

extern "C" {

QelEngine* qel_engine_create(const QelProject* project)
{
    if (QCoreApplication::instance())
        return nullptr;  // one engine per process
    auto* engine = new QelEngine;
    if (project && project->data_path && *project->data_path)
        qputenv("QEL_DATA_DIR", project->data_path);
    engine->args.emplace_back("qel");
    if (project)
        for (int i = 0; i < project->argc; ++i)
            engine->args.emplace_back(project->argv[i] ? project->argv[i] : "");
    for (auto& a : engine->args)
        engine->argv.push_back(a.data());
    engine->argv.push_back(nullptr);
    engine->argc = int(engine->args.size());
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    engine->app = std::make_unique<QApplication>(engine->argc, engine->argv.data());
    QApplication::setApplicationName(QStringLiteral("Qel"));
    QApplication::setQuitOnLastWindowClosed(true);
    qel::installToolkitTranslations();
    qel::AppTheme::apply();
    engine->root = std::make_unique<qel::AppRoot>();
    engine->window = std::make_unique<qel::MainWindow>();
    engine->window->installEventFilter(new FrameWatcher(engine));
    qel::installBenchTrace(*engine->root, engine->window.get());
    return engine;
}

void qel_engine_destroy(QelEngine* engine)
{
    if (!engine)
        return;
    if (engine->root) {
        engine->root->desktop().setHostLink(nullptr);
        engine->root->desktop().setWindowControl(nullptr);
    }
    // Widgets first, then the root with its stores, then the application object: no Qt object of
    // the program outlives it.
    engine->hostedControl.reset();
    engine->window.reset();
    shutDown(engine);
    engine->root.reset();
    engine->app.reset();
    delete engine;
}

int qel_engine_run(QelEngine* engine)
{
    if (!engine)
        return 1;
    if (!engine->started) {
        engine->started = true;
#ifdef Q_OS_UNIX
        quitOnTermination(engine);
#endif
        qel::spawn(startApplication(engine, false), QStringLiteral("start-up"));
    }
    return QApplication::exec();
}

int qel_engine_start(QelEngine* engine, int width, int height)
{
    if (!engine)
        return 0;
    if (!engine->started) {
        engine->started = true;
        if (width > 0 && height > 0) {
            const double ratio = engine->window->devicePixelRatioF();
            engine->window->resize(int(width / ratio), int(height / ratio));
        }
        // The host's frame resizes the window; the view only follows its client area.
        engine->window->setProperty("qelResizable", false);
        // The host embeds the view's native window as soon as this returns, before its message
        // loop runs and long before the start-up below has shown anything.
        engine->window->winId();
        qel::spawn(startApplication(engine, true), QStringLiteral("start-up"));
    }
    return 1;
}

int qel_engine_handle_window_message(QelEngine*, uintptr_t, uint32_t, uintptr_t, intptr_t, intptr_t*)
{
    return 0;  // Qt sees its own window's messages; the host's frame needs nothing of it
}

void qel_engine_reload_system_fonts(QelEngine*)
{
    // Qt follows font installations by itself.
}

uintptr_t qel_engine_view_window(QelEngine* engine)
{
    if (!engine || !engine->window || !engine->window->windowHandle())
        return 0;
    return static_cast<uintptr_t>(engine->window->winId());
}

double qel_engine_device_pixel_ratio(QelEngine* engine)
{
    return engine && engine->window ? engine->window->devicePixelRatioF() : 1.0;
}

void qel_engine_schedule_frame(QelEngine* engine)
{
    if (engine && engine->window)
        engine->window->update();
}

void qel_engine_on_next_frame(QelEngine* engine, QelFrameCallback callback, void* user_data)
{
    if (!engine || !callback)
        return;
    engine->frameCallbacks.emplace_back(callback, user_data);
    qel_engine_schedule_frame(engine);
}

QelMessenger* qel_engine_messenger(QelEngine* engine)
{
    return engine ? &engine->messenger : nullptr;
}

void qel_messenger_send(QelMessenger* messenger, const char* channel, const uint8_t* data, size_t size,
                        QelReplyCallback callback, void* user_data)
{
    if (!messenger || !channel)
        return;
    const QString name = QString::fromUtf8(channel);
    const QByteArray message(reinterpret_cast<const char*>(data), qsizetype(data ? size : 0));
    const auto it = messenger->appHandlers.constFind(name);
    if (it == messenger->appHandlers.cend()) {
        if (callback)
            callback(nullptr, 0, user_data);
        return;
    }
    (*it)(message, [callback, user_data](const QByteArray& answer) {
        if (callback)
            callback(reinterpret_cast<const uint8_t*>(answer.constData()), size_t(answer.size()), user_data);
    });
}

void qel_messenger_set_handler(QelMessenger* messenger, const char* channel, QelMessageHandler handler, void* user_data)
{
    if (!messenger || !channel)
        return;
    const QString name = QString::fromUtf8(channel);
    if (handler)
        messenger->hostHandlers.insert(name, {handler, user_data});
    else
        messenger->hostHandlers.remove(name);
}

void qel_reply_send(QelReply* reply, const uint8_t* data, size_t size)
{
    if (!reply || reply->done)
        return;
    reply->done = true;
    reply->send(QByteArray(reinterpret_cast<const char*>(data), qsizetype(data ? size : 0)));
    delete reply;
}

}  // extern "C"
