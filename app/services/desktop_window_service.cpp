/*
 * Sends window, tray and toast requests to the host over one channel and, where an equivalent
 * exists, falls back to the local window control when the host reports no success. Outgoing calls
 * pass through _invoke, which turns a callback answer into an awaited one; incoming messages enter
 * at handleHostMessage and end in the same close, minimise, restore and quit operations that
 * callers use. Closing and minimising first ask the audio player whether a floating island should
 * stay on screen. _hasTray is false until init has its answer, so a close request before that
 * quits unless the island stays.
 */
#include "services/desktop_window_service.h"

#include "services/audio_player_service.h"
#include "services/call_service.h"
#include "services/host_link.h"
#include "services/window_control.h"

#include <QCoreApplication>
#include <QDebug>
#include <QPointer>

#include <QCoro/QCoroSignal>

#include <chrono>
#include <memory>

namespace qel {

using channel::Answer;
using channel::MethodCall;
using channel::Value;

namespace {

// The host answers every call once; a host that hangs must not stall the caller forever.
constexpr std::chrono::milliseconds kAnswerTimeout{5000};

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
    bool done = false;
    QByteArray bytes;
    // The first answer wins and later ones are dropped. The fields are set before the signal
    // because the waiting coroutine may resume inside the emit and reads them at once.
    void deliver(const QByteArray& b)
    {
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

DesktopWindowService& DesktopWindowService::instance()
{
    static DesktopWindowService* service = new DesktopWindowService();
    return *service;
}

template<typename F>
void DesktopWindowService::_onWindow(F&& f)
{
    if (!_window)
        return;
    try {
        f(*_window);
    } catch (...) {
        // Window-control failures are ignored by design: the caller has no better fallback.
    }
}

// The callback holds a weak pointer, so an answer that comes after the timeout finds the object
// gone and is dropped instead of touching a finished coroutine.
QCoro::Task<Answer> DesktopWindowService::_invoke(QString method, Value argument)
{
    if (!_host)
        co_return Answer::failure("unavailable", "no host channel");
    const QByteArray message = toQt(channel::encodeMethodCall(MethodCall{method.toStdString(), std::move(argument)}));
    auto pending = std::make_shared<PendingAnswer>();
    std::weak_ptr<PendingAnswer> weak = pending;
    _host->send(kChannel, message, [weak](const QByteArray& answer) {
        if (auto p = weak.lock())
            p->deliver(answer);
    });
    // The link may call back inside send(); the signal would then already have passed, and waiting
    // for it would last the full 5 seconds.
    if (!pending->done) {
        auto wait = qCoro(pending.get(), &PendingAnswer::arrived, kAnswerTimeout);
        co_await wait;
    }
    // The wait ends the same way for an answer and a timeout, so the flag tells them apart.
    if (!pending->done)
        co_return Answer::failure("timeout", "the host did not answer");
    // Zero bytes mean that the host does not know the method; they must not reach the decoder,
    // which would be asked to read an answer that is not there.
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
    // Set before the first suspension, so a second call made while initTray is pending cannot
    // install the handler twice. That second call returns at once, possibly before _hasTray is
    // known.
    _initialized = true;
    if (_host) {
        _host->setHandler(kChannel, [this](const QByteArray& message, HostLink::Reply reply) {
            // The coroutine lambda captures nothing and takes its data as parameters: those are
            // copied into the coroutine frame, while captures would die with the lambda object at
            // the first suspension.
            auto run = [](DesktopWindowService* self, QByteArray m, HostLink::Reply r) -> QCoro::Task<> {
                const QByteArray answer = co_await self->handleHostMessage(m);
                r(answer);
            };
            run(this, message, std::move(reply));
        });
    }
    const Answer answer = co_await _invoke(QStringLiteral("initTray"));
    if (answer.isSuccess()) {
        // A success that carries no boolean counts as a tray; an explicit false leaves the service
        // without one.
        _hasTray = answer.value.asBool().value_or(true);
    } else {
        const std::string text = answer.kind == Answer::Kind::notImplemented ? "not implemented" : answer.message;
        qDebug().noquote() << "[DesktopWindowService] initTray error: " + QString::fromStdString(text);
    }
}

bool DesktopWindowService::_shouldKeepFloatingIsland() const
{
    const auto& player = AudioPlayerService::instance();
    const auto track = player.currentTrack();
    return player.isIslandVisible() && track && !track->isVoice;
}

QCoro::Task<> DesktopWindowService::_enterIsland()
{
    // Raised although the window is about to be shown: isForeground then answers false while the
    // island stands in for the main window.
    _isHiddenToTray = true;
    co_await _ensureWindowShownForIsland();
    co_await AudioPlayerService::instance().enterFloatingDesktopMode(true, true);
}

QCoro::Task<> DesktopWindowService::handleCloseRequest()
{
    if (_shouldKeepFloatingIsland()) {
        co_await _enterIsland();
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
    if (_shouldKeepFloatingIsland()) {
        co_await _enterIsland();
        co_return;
    }
    const Answer a = co_await _invoke(QStringLiteral("performMinimize"));
    if (!a.isSuccess())
        _onWindow([](WindowControl& w) { w.minimize(); });
}

QCoro::Task<> DesktopWindowService::hideToTrayDirectly()
{
    if (!_hasTray) {
        // Nowhere to hide to: a minimised window can still be brought back by the user.
        _onWindow([](WindowControl& w) { w.minimize(); });
        co_return;
    }
    _isHiddenToTray = true;
    const Answer a = co_await _invoke(QStringLiteral("hideToTray"));
    if (!a.isSuccess())
        _onWindow([](WindowControl& w) { w.hide(); });
}

// The order matters: the hidden flag and taskbar state are cleared first, then the window is
// shown, and only then is floating mode left. The closing showFromTray runs after that change and
// its result is ignored. With a host that never answers, the three calls made here and in
// setSkipTaskbar can take 3 x 5 = 15 seconds.
QCoro::Task<> DesktopWindowService::restoreWindow()
{
    _isHiddenToTray = false;
    co_await setSkipTaskbar(false);
    const Answer first = co_await _invoke(QStringLiteral("showFromTray"));
    if (!first.isSuccess())
        _onWindow([](WindowControl& w) {
            w.show();
            w.focus();
        });
    if (AudioPlayerService::instance().isFloatingDesktopMode())
        co_await AudioPlayerService::instance().exitFloatingDesktopMode(false);
    const Answer second = co_await _invoke(QStringLiteral("showFromTray"));
    (void)second;
}

QCoro::Task<> DesktopWindowService::_ensureWindowShownForIsland()
{
    const Answer a = co_await _invoke(QStringLiteral("showFromTray"));
    if (!a.isSuccess())
        _onWindow([](WindowControl& w) { w.show(); });
}

QCoro::Task<> DesktopWindowService::setSkipTaskbar(bool skip)
{
    const Answer a = co_await _invoke(QStringLiteral("setSkipTaskbar"), Value(skip));
    if (!a.isSuccess())
        _onWindow([skip](WindowControl& w) { w.setSkipTaskbar(skip); });
}

QCoro::Task<> DesktopWindowService::setFloatingIslandMode(bool on)
{
    const Answer a = co_await _invoke(QStringLiteral("setFloatingIslandMode"), Value(on));
    (void)a;
}

QCoro::Task<bool> DesktopWindowService::isForeground()
{
    if (_isHiddenToTray || AudioPlayerService::instance().isFloatingDesktopMode())
        co_return false;
    const Answer a = co_await _invoke(QStringLiteral("isForeground"));
    // With no usable answer the application counts as being in front, which makes
    // notifyIncomingCall stay silent.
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
    const Answer a = co_await _invoke(QStringLiteral("showNotification"), Value(std::move(map)));
    co_return a.isSuccess();
}

// Each step has its own try block, so a failure in the player or the call does not keep the socket
// from being disconnected. On a successful quitApp nothing more is done here and ending the
// process is left to the host; otherwise the window is destroyed before the quit handler or the
// event loop's quit runs.
QCoro::Task<> DesktopWindowService::quitCompletely()
{
    try {
        co_await AudioPlayerService::instance().stopForExit();
    } catch (...) {
    }
    try {
        CallService::instance().hangup();
    } catch (...) {
    }
    try {
        if (_disconnectSocket)
            _disconnectSocket();
    } catch (...) {
    }
    const Answer a = co_await _invoke(QStringLiteral("quitApp"));
    if (!a.isSuccess()) {
        _onWindow([](WindowControl& w) { w.destroy(); });
        if (_quit)
            _quit();
        else
            QCoreApplication::quit();
    }
}

// Only an undecodable message gets a failure answer. A method name that _handleNativeCall does not
// recognise falls through its branches and is answered with success.
QCoro::Task<QByteArray> DesktopWindowService::handleHostMessage(QByteArray message)
{
    auto decoded = channel::decodeMethodCall(fromQt(message));
    if (!decoded.ok())
        co_return toQt(channel::encodeAnswer(Answer::failure("malformed", decoded.error)));
    try {
        co_await _handleNativeCall(std::move(*decoded.value));
    } catch (...) {
        // The host does not wait for the outcome; an answer without a value still goes back.
    }
    co_return toQt(channel::encodeAnswer(Answer::success()));
}

QCoro::Task<> DesktopWindowService::_handleNativeCall(MethodCall call)
{
    const std::string& m = call.method;
    if (m == "windowCloseRequested") {
        co_await handleCloseRequest();
    } else if (m == "windowMinimizeRequested") {
        co_await handleMinimizeRequest();
    } else if (m == "trayActivate") {
        co_await restoreWindow();
    } else if (m == "trayAction") {
        co_await _handleTrayAction(optionalText(call.argument).value_or(QString()));
    } else if (m == "notificationClicked") {
        const auto peer = optionalText(call.argument);
        // Restoring suspends, and the object could be destroyed meanwhile; the guard is checked
        // before the signal is emitted on it.
        QPointer<DesktopWindowService> self(this);
        co_await restoreWindow();
        if (!self)
            co_return;
        Q_EMIT notificationTap(peer && !peer->isEmpty() ? peer : std::nullopt);
    }
}

QCoro::Task<> DesktopWindowService::_handleTrayAction(QString action)
{
    auto& player = AudioPlayerService::instance();
    if (action == QLatin1String("open")) {
        co_await restoreWindow();
    } else if (action == QLatin1String("island")) {
        // Wider than _shouldKeepFloatingIsland: a voice track qualifies here too, since the user
        // asked for the island explicitly.
        if (player.isIslandVisible() && player.currentTrack())
            co_await _enterIsland();
        else
            co_await restoreWindow();
    } else if (action == QLatin1String("playPause")) {
        if (player.currentTrack())
            player.togglePlay();
    } else if (action == QLatin1String("next")) {
        if (player.currentTrack())
            player.next();
    } else if (action == QLatin1String("exit")) {
        co_await quitCompletely();
    }
}

void DesktopWindowService::resetForTests()
{
    // The handler captures this service, so it is removed while _host is still set.
    if (_host)
        _host->setHandler(kChannel, {});
    _initialized = false;
    _isHiddenToTray = false;
    _hasTray = false;
    _host = nullptr;
    _window = nullptr;
    _quit = nullptr;
    _disconnectSocket = nullptr;
}

}  // namespace qel

#include "desktop_window_service.moc"
