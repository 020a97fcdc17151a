#include "media/call_service.h"

#include "media/audio_player_service.h"
#include "base/log_service.h"
#include "storage/preferences_store.h"

namespace qel {

CallService::CallService(AudioPlayerService& player, PreferencesStore* preferences) : _player(player), _prefs(preferences)
{
    _ticker.setInterval(1000);
    connect(&_ticker, &QTimer::timeout, this, [this] {
        ++_seconds;
        Q_EMIT changed();
    });
}

QString CallService::formattedDuration() const
{
    return QStringLiteral("%1:%2").arg(_seconds / 60, 2, 10, QLatin1Char('0')).arg(_seconds % 60, 2, 10, QLatin1Char('0'));
}

std::optional<QString> CallService::consumeNotice()
{
    auto notice = std::move(_notice);
    _notice.reset();
    return notice;
}

void CallService::startCall(AppUser peer)
{
    if (_status != CallStatus::idle)
        return;
    if (_player.isPlaying())
        _player.togglePlay();
    _peer = std::move(peer);
    _seconds = 0;
    _status = CallStatus::outgoingRinging;
    Q_EMIT changed();
}

void CallService::receiveIncomingCall(AppUser peer)
{
    if (_status != CallStatus::idle)
        return;
    _peer = std::move(peer);
    _seconds = 0;
    _status = CallStatus::incomingRinging;
    Q_EMIT changed();
}

QCoro::Task<> CallService::acceptCall()
{
    if (_status != CallStatus::incomingRinging || !_peer)
        co_return;
    _status = CallStatus::connected;
    _seconds = 0;
    _ticker.start();
    Q_EMIT changed();
}

void CallService::rejectCall()
{
    if (!_peer)
        return;
    toIdle();
}

void CallService::hangup()
{
    if (!_peer)
        return;
    toIdle();
}

void CallService::reloadAudioInput()
{
    // The capture follows the saved choice when the next call connects.
}

QCoro::Task<> CallService::setHideIpInCalls(bool hide)
{
    if (_prefs)
        co_await _prefs->setBool(QStringLiteral("pref_hide_call_ip"), hide);
    Log::call(QStringLiteral("CallSecurity"),
              QStringLiteral("Hide IP in calls set to: %1 (Relay mode)").arg(hide ? QStringLiteral("true") : QStringLiteral("false")));
    Q_EMIT changed();
}

void CallService::toIdle()
{
    _ticker.stop();
    _status = CallStatus::idle;
    _peer.reset();
    _seconds = 0;
    Q_EMIT changed();
}

}  // namespace qel
