/*
 * Turns close, minimise, tray and notification events into window changes, asking the host first
 * and falling back to the window itself. Incoming messages pass from the handler installed by
 * init() through handleHostMessage() to handleNativeCall(); outgoing ones share invoke(), whose
 * answer decides whether the fallback runs. The player and _hasTray choose between island, hiding
 * and quitting. Entering and leaving the island suspend several times, so _modeChanging, _entering
 * and _pendingExit keep the two from overlapping. The link has to be set before init(), which
 * registers the handler and asks for the tray.
 */
#include "desktop/desktop_window_service.h"

#include "base/guarded.h"
#include "base/spawn.h"
#include "desktop/host_link.h"
#include "desktop/player_control.h"
#include "desktop/window_control.h"

#include <QCoreApplication>
#include <QDebug>
#include <QPointer>

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>

#include <chrono>
#include <memory>

namespace qel {

using namespace std::chrono_literals;
using channel::Answer;
using channel::MethodCall;
using channel::Value;

namespace {

// The host answers every call once; a host that hangs must not stall the caller forever.
constexpr std::chrono::milliseconds kAnswerTimeout{5000};
// A window manager that never confirms a withdrawal must not keep the window away for good.
constexpr std::chrono::milliseconds kWithdrawalTimeout{2000};

// Copies the bytes, so the result does not depend on the lifetime of `b`; fromQt() does the same
// the other way.
QByteArray toQt(const channel::Bytes& b)
{
    return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}

channel::Bytes fromQt(const QByteArray& b)
{
    return channel::Bytes(reinterpret_cast<const std::uint8_t*>(b.constData()),
                          reinterpret_cast<const std::uint8_t*>(b.constData()) + b.size());
}

// Carries one answer from the link's callback to the waiting coroutine.
class PendingAnswer : public QObject {
    Q_OBJECT
public:
    // Needed beside `bytes` because an empty answer is a valid one, so emptiness cannot stand for
    // "still waiting".
    bool done = false;
    QByteArray bytes;
    void deliver(const QByteArray& b)
    {
        // The first answer wins; a later one can neither replace the bytes nor wake the waiter
        // again.
        if (done)
            return;
        done = true;
        bytes = b;
        Q_EMIT arrived();
    }
Q_SIGNALS:
    void arrived();
};

std::optional<QString> optionalText(const Value& v)
{
    if (const auto s = v.asString())
        return QString::fromStdString(*s);
    return std::nullopt;
}

}  // namespace

// The installed handler captures `this`, so it has to go before the object does; a link that is
// still set must therefore be alive here.
DesktopWindowService::~DesktopWindowService()
{
    if (_host)
        _host->setHandler(kChannel, {});
}

void DesktopWindowService::setHostLink(HostLink* link)
{
    if (_host && _host != link)
        _host->setHandler(kChannel, {});
    _host = link;
    // The handler is installed only by init(), so a newly set link receives nothing until init()
    // runs again.
    _initialized = false;
}

// Runs `f` only when a window is set, which lets the fallbacks call it without a check of their
// own.
template<typename F>
void DesktopWindowService::onWindow(F&& f)
{
    if (!_window)
        return;
    try {
        f(*_window);
    } catch (...) {
        // Window-control failures are ignored by design: the caller has no better fallback.
    }
}

QCoro::Task<Answer> DesktopWindowService::invoke(QString method, Value argument)
{
    if (!_host)
        co_return Answer::failure("unavailable", "no host channel");
    const QByteArray message = toQt(channel::encodeMethodCall(MethodCall{method.toStdString(), std::move(argument)}));
    auto pending = std::make_shared<PendingAnswer>();
    // The callback holds only a weak reference: after a timeout the coroutine drops the last
    // strong one, and a late answer finds nothing to deliver to.
    std::weak_ptr<PendingAnswer> weak = pending;
    _host->send(kChannel, message, [weak](const QByteArray& answer) {
        if (auto p = weak.lock())
            p->deliver(answer);
    });
    // The link may answer inside send() itself. The signal has then already fired, and waiting for
    // it would last the full 5000 ms.
    if (!pending->done) {
        auto wait = qCoro(pending.get(), &PendingAnswer::arrived, kAnswerTimeout);
        co_await wait;
    }
    // The flag, not the result of the wait, separates an answer from a timeout.
    if (!pending->done)
        co_return Answer::failure("timeout", "the host did not answer");
    // By the link's contract an empty array means that nothing on the host side handles the
    // channel.
    if (pending->bytes.isEmpty())
        co_return Answer::notImplemented();
    auto decoded = channel::decodeAnswer(fromQt(pending->bytes));
    if (!decoded.ok())
        co_return Answer::failure("malformed", decoded.error);
    co_return std::move(*decoded.value);
}

QCoro::Task<> DesktopWindowService::init()
{
    if (_initialized)
        co_return;
    // Set before the first suspension, so a second call made while "initTray" is pending returns
    // at once instead of installing the handler twice. That second caller may return before
    // _hasTray is known.
    _initialized = true;
    if (_host) {
        _host->setHandler(kChannel, [this](const QByteArray& message, HostLink::Reply reply) {
            // This coroutine lambda captures nothing and takes all it needs as parameters.
            // Parameters are kept in the coroutine frame, while captures would live in the lambda
            // object, which is destroyed when the handler returns.
            auto run = [](DesktopWindowService* self, QByteArray m, HostLink::Reply r) -> QCoro::Task<> {
                const QByteArray answer = co_await self->handleHostMessage(m);
                r(answer);
            };
            spawn(run(this, message, std::move(reply)), QStringLiteral("host message"));
        });
    }
    const Answer answer = co_await invoke(QStringLiteral("initTray"));
    if (answer.isSuccess()) {
        // A success without a boolean value counts as a tray; only an explicit false denies it. A
        // failed call leaves _hasTray unchanged.
        _hasTray = answer.value.asBool().value_or(true);
    } else {
        const std::string text = answer.kind == Answer::Kind::notImplemented ? "not implemented" : answer.message;
        qDebug().noquote() << "[DesktopWindowService] initTray error: " + QString::fromStdString(text);
    }
}

bool DesktopWindowService::shouldKeepFloatingIsland() const
{
    return _player && _player->keepsFloatingIsland();
}

QCoro::Task<> DesktopWindowService::enterIsland()
{
    // Set although the island itself stays on screen: the flag means that the main window is away,
    // and isForeground() answers false because of it.
    _isHiddenToTray = true;
    co_await ensureWindowShownForIsland();
    co_await enterFloatingDesktopMode(true, true);
}

QCoro::Task<> DesktopWindowService::handleCloseRequest()
{
    // The island is tried before the tray, so music keeps the window on screen even where a tray
    // exists.
    if (shouldKeepFloatingIsland()) {
        co_await enterIsland();
    } else if (_hasTray) {
        co_await hideToTrayDirectly();
    } else {
        // Without a tray icon a hidden window could never be brought back while the process
        // lives on: closing quits.
        co_await quitCompletely();
    }
}

QCoro::Task<> DesktopWindowService::handleMinimizeRequest()
{
    if (shouldKeepFloatingIsland()) {
        co_await enterIsland();
        co_return;
    }
    const Answer a = co_await invoke(QStringLiteral("performMinimize"));
    if (!a.isSuccess())
        onWindow([](WindowControl& w) { w.minimize(); });
}

QCoro::Task<> DesktopWindowService::hideToTrayDirectly()
{
    if (!_hasTray) {
        // Nowhere to hide to: the window is minimised with its taskbar button, its way back (the
        // floating island has none of its own).
        co_await setSkipTaskbar(false);
        onWindow([](WindowControl& w) { w.minimize(); });
        co_return;
    }
    // Set before the host is asked, so isForeground() already answers false while the call is
    // pending.
    _isHiddenToTray = true;
    const Answer a = co_await invoke(QStringLiteral("hideToTray"));
    if (!a.isSuccess())
        onWindow([](WindowControl& w) { w.hide(); });
}

QCoro::Task<> DesktopWindowService::restoreWindow()
{
    _isHiddenToTray = false;
    co_await setSkipTaskbar(false);
    const Answer first = co_await invoke(QStringLiteral("showFromTray"));
    if (!first.isSuccess())
        onWindow([](WindowControl& w) {
            w.show();
            w.focus();
        });
    // During an entry the exit only leaves a request in _pendingExit, and the entering coroutine
    // carries it out. This await can therefore end before the window has its normal shape back.
    if (isFloatingDesktopMode() || isEnteringFloatingDesktopMode())
        co_await exitFloatingDesktopMode(false);
    // Asked again because leaving the island changes the window's flags and bounds after the first
    // call. The answer is not used.
    const Answer second = co_await invoke(QStringLiteral("showFromTray"));
    (void)second;
}

QCoro::Task<> DesktopWindowService::ensureWindowShownForIsland()
{
    const Answer a = co_await invoke(QStringLiteral("showFromTray"));
    if (!a.isSuccess())
        onWindow([](WindowControl& w) { w.show(); });
}

QCoro::Task<> DesktopWindowService::setSkipTaskbar(bool skip)
{
    const Answer a = co_await invoke(QStringLiteral("setSkipTaskbar"), Value(skip));
    if (!a.isSuccess())
        onWindow([skip](WindowControl& w) { w.setSkipTaskbar(skip); });
}

QCoro::Task<> DesktopWindowService::setFloatingIslandMode(bool on)
{
    const Answer a = co_await invoke(QStringLiteral("setFloatingIslandMode"), Value(on));
    // Without a host that clips the window, the window clips itself to the pill.
    if (!a.isSuccess())
        onWindow([on](WindowControl& w) { w.setRoundedShape(on); });
}

QCoro::Task<bool> DesktopWindowService::isForeground()
{
    // The island never counts as foreground, even when it is visible, so messages are still
    // announced while it is up.
    if (_isHiddenToTray || isFloatingDesktopMode())
        co_return false;
    const Answer a = co_await invoke(QStringLiteral("isForeground"));
    // Without a usable answer the window is taken to be in front, which makes NotificationService
    // hold back call toasts.
    if (!a.isSuccess())
        co_return true;
    co_return a.value.asBool().value_or(true);
}

QCoro::Task<bool> DesktopWindowService::showNativeNotification(QString title, QString body, QString peerId)
{
    Value::Map map;
    map.emplace_back("title", Value(title.toStdString()));
    map.emplace_back("body", Value(body.toStdString()));
    map.emplace_back("peerId", Value(peerId.toStdString()));
    const Answer a = co_await invoke(QStringLiteral("showNotification"), Value(std::move(map)));
    co_return a.isSuccess();
}

QCoro::Task<> DesktopWindowService::quitCompletely()
{
    // An error in the session's shutdown must not keep the application from quitting.
    try {
        if (_beforeQuit)
            co_await _beforeQuit();
    } catch (...) {
    }
    const Answer a = co_await invoke(QStringLiteral("quitApp"));
    // After a success nothing more is done here, and ending the process is left to the host.
    // Otherwise the window goes first, then the quit handler or the event loop ends the process.
    if (!a.isSuccess()) {
        onWindow([](WindowControl& w) { w.destroy(); });
        if (_quit)
            _quit();
        else
            QCoreApplication::quit();
    }
}

QCoro::Task<QByteArray> DesktopWindowService::handleHostMessage(QByteArray message)
{
    auto decoded = channel::decodeMethodCall(fromQt(message));
    // Only an undecodable message gets an error answer. A method name that handleNativeCall() does
    // not know is ignored and still answered with success.
    if (!decoded.ok())
        co_return toQt(channel::encodeAnswer(Answer::failure("malformed", decoded.error)));
    try {
        co_await handleNativeCall(std::move(*decoded.value));
    } catch (...) {
        // The host does not wait for the outcome; an answer without a value still goes back.
    }
    co_return toQt(channel::encodeAnswer(Answer::success()));
}

QCoro::Task<> DesktopWindowService::handleNativeCall(MethodCall call)
{
    const std::string& m = call.method;
    if (m == "windowCloseRequested") {
        co_await handleCloseRequest();
    } else if (m == "windowMinimizeRequested") {
        co_await handleMinimizeRequest();
    } else if (m == "trayActivate") {
        co_await restoreWindow();
    } else if (m == "trayAction") {
        co_await handleTrayAction(optionalText(call.argument).value_or(QString()));
    } else if (m == "notificationClicked") {
        const auto peer = optionalText(call.argument);
        // The restore is awaited before the tap is announced, so receivers do not act on it ahead
        // of the window's return.
        co_await guarded(this, restoreWindow());
        Q_EMIT notificationTap(peer && !peer->isEmpty() ? peer : std::nullopt);
    }
}

QCoro::Task<> DesktopWindowService::handleTrayAction(QString action)
{
    // The pointer is read once, which holds because no branch suspends before its last use of it.
    PlayerControl* player = _player;
    if (action == QLatin1String("open")) {
        co_await restoreWindow();
    } else if (action == QLatin1String("island")) {
        // With no visible island or no track there is nothing to show in the pill, so the full
        // window comes back instead.
        if (player && player->isIslandVisible() && player->hasTrack())
            co_await enterIsland();
        else
            co_await restoreWindow();
    } else if (action == QLatin1String("playPause")) {
        if (player && player->hasTrack())
            player->togglePlay();
    } else if (action == QLatin1String("next")) {
        if (player && player->hasTrack())
            player->next();
    } else if (action == QLatin1String("exit")) {
        co_await quitCompletely();
    }
}

// ---------------------------------------------------------------- floating island

QCoro::Task<> DesktopWindowService::enterFloatingDesktopMode(bool hideFromTaskbar, bool hiddenFromCloseOrMinimize)
{
    if (_modeChanging)
        co_return;
    if (isFloatingDesktopMode()) {
        // The flag can only be raised here: once true, a later call with the default false leaves
        // it true.
        _hiddenFromCloseOrMinimize = _hiddenFromCloseOrMinimize || hiddenFromCloseOrMinimize;
        if (hideFromTaskbar)
            co_await setSkipTaskbar(true);
        co_return;
    }
    // Both flags are set before the first suspension. From here another entry is ignored, and an
    // exit is stored in _pendingExit.
    _modeChanging = true;
    _entering = true;
    _hiddenFromCloseOrMinimize = hiddenFromCloseOrMinimize;
    try {
        WindowControl* w = _window;
        if (w && w->isMinimized()) {
            // A minimised window's bounds are those of nowhere: read them after the restore.
            w->restore();
            co_await QCoro::sleepFor(60ms);
        }
        // Read again after the pause, because setWindowControl() may have replaced or cleared the
        // pointer while the coroutine slept. The later pauses are followed by the same step.
        w = _window;
        _wasMaximized = w && w->isMaximized();
        // A maximised window's bounds are not saved, so _savedBounds keeps what an earlier entry
        // stored, or stays empty.
        if (_wasMaximized) {
            w->unmaximize();
            co_await QCoro::sleepFor(120ms);
        } else if (w) {
            const QRect b = w->bounds();
            // Implausible bounds are not saved and leave the earlier ones in place: 1200 × 700 at
            // (-32000, -32000) fails the position test, and 800 × 600 fails the width test.
            if (b.width() >= 900 && b.height() >= 550 && b.left() > -10000 && b.top() > -10000)
                _savedBounds = b;
        }
        if (hideFromTaskbar)
            co_await setSkipTaskbar(true);
        // The mode already reads as on while _modeChanging is still set, so an exit requested
        // during the steps below is still deferred.
        _floatingMode.setValue(true);
        co_await QCoro::sleepFor(16ms);
        w = _window;
        if (w) {
            w->setAlwaysOnTop(true);
            // Lowered before the resize: an earlier exit leaves a minimum of 960 × 600, which
            // would stand against a height of 56.
            w->setMinimumSize(QSize(360, 52));
            w->setResizable(false);
            const QRect screen = w->screenArea();
            // Centres the 560-wide pill at the top edge. On a screen area 1920 wide starting at 0,
            // center().x() is 959, so the left edge lands at 679.
            w->setBounds(QRect(screen.center().x() - 280, screen.top(), 560, 56));
        }
        co_await setFloatingIslandMode(true);
    } catch (const std::exception& e) {
        qDebug().noquote() << QStringLiteral("enterFloatingDesktopMode error: ") + QString::fromUtf8(e.what());
    }
    // Cleared on the error path too, and before the stored exit runs: with them still set,
    // exitFloatingDesktopMode() would only store the request again. The exchange empties the
    // request, so it runs once.
    _entering = false;
    _modeChanging = false;
    // The player closed, or the window was asked back, while it was on its way.
    if (const std::optional<bool> keepHidden = std::exchange(_pendingExit, std::nullopt))
        co_await exitFloatingDesktopMode(*keepHidden);
}

QCoro::Task<> DesktopWindowService::exitFloatingDesktopMode(bool keepHiddenToTray)
{
    if (isEnteringFloatingDesktopMode()) {
        // Several requests merge into one, and a single true is enough to keep the window hidden,
        // whatever the order.
        _pendingExit = _pendingExit.value_or(false) || keepHiddenToTray;
        co_return;
    }
    // An entry was handled above, so a change still running here is another exit.
    if (!isFloatingDesktopMode() || _modeChanging)
        co_return;
    _modeChanging = true;
    _hiddenFromCloseOrMinimize = false;
    // Without a tray the window that is to stay away is minimised with its taskbar button instead.
    const bool minimiseInstead = keepHiddenToTray && !_hasTray;
    // Clearing the argument sends the code below down the visible path, which gives the taskbar
    // button back. _isHiddenToTray is cleared because the window ends up minimised, not hidden.
    if (minimiseInstead) {
        keepHiddenToTray = false;
        _isHiddenToTray = false;
    }
    try {
        if (keepHiddenToTray)
            co_await hideToTrayDirectly();
        // Changed while shown, the window is withdrawn and mapped again for each flag (the
        // always-on-top one makes a new native window, the taskbar one withdraws that one before
        // the window manager has taken it in): the window manager can read the late withdrawal
        // as the last word and drop the window for good. Withdrawn first, and the window manager
        // done with it, it is mapped once, minimised.
        if (minimiseInstead && _window)
            co_await _window->withdraw(kWithdrawalTimeout);
        co_await setFloatingIslandMode(false);
        if (WindowControl* w = _window) {
            w->setAlwaysOnTop(false);
            w->setResizable(true);
            w->setMinimumSize(QSize(960, 600));
            // Stricter than the test at entry, because the minimum is now 960 × 600. Bounds of 930
            // × 580 were saved but are not used here, and the window gets 1280 × 750 in the centre
            // of the screen.
            const bool useSaved = _savedBounds && _savedBounds->width() >= 960 && _savedBounds->height() >= 600;
            QRect target = useSaved ? *_savedBounds : QRect(0, 0, 1280, 750);
            // A window about to be maximised again is centred as well, so its normal bounds lie on
            // the screen it is on now.
            if (!useSaved || _wasMaximized)
                target.moveCenter(w->screenArea().center());
            w->setBounds(target);
        }
        if (!keepHiddenToTray) {
            co_await setSkipTaskbar(false);
            // Skipped for a window kept in the tray, which gets only its normal bounds back.
            if (_wasMaximized) {
                co_await QCoro::sleepFor(40ms);
                if (WindowControl* w = _window)
                    w->maximize();
            }
        }
        // Comes last, because the steps before it, maximising included, would otherwise act on a
        // window already minimised.
        if (minimiseInstead)
            onWindow([](WindowControl& w) { w.minimize(); });
    } catch (const std::exception& e) {
        qDebug().noquote() << QStringLiteral("exitFloatingDesktopMode error: ") + QString::fromUtf8(e.what());
    }
    // Dropped only after the window steps, or after an error in them. Until then
    // isFloatingDesktopMode() stays true and isForeground() answers false.
    _modeChanging = false;
    _floatingMode.setValue(false);
}

}  // namespace qel

#include "desktop_window_service.moc"
