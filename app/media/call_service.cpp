/*
 * Runs the voice calls of a session, one at a time, as a state machine: idle, ringing out or in,
 * connected, and back to idle through resetCall. Signals from the socket enter at onCallSignal and
 * the user's actions at startCall, acceptCall, rejectCall and hangup; both sides change the same
 * `_status`, `_peer` and `_callId`. An ending call is recorded first and reset afterwards, because
 * the record is built from `_peer`. Tones and voice share one audio output, and the voice pipeline
 * gets its key, microphone and switches when the call connects. `_generation` tells a timer of an
 * earlier call from one of the present call.
 */
#include "media/call_service.h"

#include "base/guarded.h"
#include "base/log_service.h"
#include "base/spawn.h"
#include "crypto/codec.h"
#include "data/account.h"
#include "data/friends.h"
#include "desktop/notification_service.h"
#include "media/audio_player_service.h"
#include "models/ordered_json.h"
#include "net/ws_client.h"
#include "storage/preferences_store.h"
#include "storage/user_settings.h"
#include "voice/pcm_audio_output.h"
#include "voice/voice_frame.h"
#include "voice/voice_pipeline.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace qel {

namespace {

// The microphone the user chose in the settings.
VoiceInputChoice savedInput(const PreferencesStore& prefs)
{
    // Loaded anew at each use, so a call takes the microphone that is saved at the moment its
    // voice starts.
    const UserSettings settings = UserSettings::load(prefs);
    return {settings.inputDeviceId, settings.inputDeviceName.value_or(QString())};
}

const QString kOffer = QStringLiteral("offer");
const QString kRinging = QStringLiteral("ringing");
const QString kAccept = QStringLiteral("accept");
const QString kReject = QStringLiteral("reject");
const QString kHangup = QStringLiteral("hangup");
const QString kAudio = QStringLiteral("audio");

// The owner's id follows the prefix, so each account has a history of its own; without an account
// the key is "qel_call_history_guest".
const QString kHistoryPrefix = QStringLiteral("qel_call_history_");
// Read only when the guest has nothing under the key above. New records are written under the
// prefixed key, which then takes precedence.
const QString kOldGuestHistory = QStringLiteral("qel_call_history");

const QString kNoticeNoAnswer = QStringLiteral("Абонент не отвечает");
const QString kNoticeMissed = QStringLiteral("Вызов пропущен");
const QString kNoticeEnded = QStringLiteral("Звонок завершён");

struct ToneSpec {
    int durationMs;
    double amplitude;
    double freqHz;
    std::optional<double> secondFreqHz;
    // Counted from the start of one burst to the start of the next, so it includes the burst
    // itself.
    int periodMs;
    double volume;
};
// A burst of 260 ms every 1400 ms leaves 1140 ms of silence; the outgoing tone sounds for 850 ms
// of 2800 and leaves 1950.
constexpr ToneSpec kIncomingTone{260, 0.14, 523.25, 659.25, 1400, 0.5};
constexpr ToneSpec kOutgoingTone{850, 0.1, 425.0, std::nullopt, 2800, 0.35};

const QByteArray& toneBurst(bool incoming)
{
    // Each burst is generated once, on the first call of this function, and the same bytes serve
    // every later repetition.
    static const QByteArray in = PcmAudioOutput::generateTonePcm(kIncomingTone.durationMs, kIncomingTone.amplitude,
                                                                 kIncomingTone.freqHz, kIncomingTone.secondFreqHz);
    static const QByteArray out = PcmAudioOutput::generateTonePcm(kOutgoingTone.durationMs, kOutgoingTone.amplitude,
                                                                  kOutgoingTone.freqHz, kOutgoingTone.secondFreqHz);
    return incoming ? in : out;
}

QString orNull(const std::optional<QString>& text)
{
    return text ? *text : QStringLiteral("null");
}

QString boolText(bool b)
{
    return b ? QStringLiteral("true") : QStringLiteral("false");
}

}  // namespace

// The pipeline is handed the output, so the output must exist first; members are initialised in
// the order the class declares them, not in the order of this list.
CallService::CallService(WsClient& ws, Friends& friends, PreferencesStore& preferences, NotificationService& notifications,
                         AudioPlayerService& player, Account& account, TaskGroup& steps)
    : _ws(ws),
      _friends(friends),
      _prefs(preferences),
      _notifications(notifications),
      _player(player),
      _account(account),
      _steps(steps),
      _output(std::make_unique<PcmAudioOutput>()),
      _voice(std::make_unique<CallVoicePipeline>(*_output))
{
    _durationTimer.setInterval(1000);
    connect(&_durationTimer, &QTimer::timeout, this, [this] {
        ++_elapsedSeconds;
        Q_EMIT changed();
    });
    // The loop ends itself at the first tick that finds the call no longer ringing.
    connect(&_toneTimer, &QTimer::timeout, this, [this] {
        if (_status == CallStatus::outgoingRinging || _status == CallStatus::incomingRinging)
            playToneBurst();
        else
            _toneTimer.stop();
    });
    // Single shot, because a call rings out once; startRingTimer arms it again for the next one.
    _ringTimer.setSingleShot(true);
    connect(&_ringTimer, &QTimer::timeout, this, &CallService::onRingTimeout);

    // A frame can arrive after its call has ended. Comparing the call id keeps it from going to
    // the peer of the next call.
    connect(_voice.get(), &CallVoicePipeline::audioFrameReady, this, [this](const QString& callId, const QString& extra) {
        if (_status == CallStatus::connected && _peer && _callId == callId)
            sendSignal(kAudio, callId, _peer->id, extra);
    });
    connect(_voice.get(), &CallVoicePipeline::audioWarningChanged, this, [this] { Q_EMIT changed(); });
    connect(_voice.get(), &CallVoicePipeline::inputLevelChanged, this, &CallService::inputLevelChanged);
    connect(&_ws, &WsClient::callSignals, this, &CallService::onCallSignal);

    loadHistory();
}

// Ends the audio and the keys only. Telling the peer and writing the record belong to close(),
// which must run earlier for that.
CallService::~CallService()
{
    stopMediaEngine();
    wipeKeys();
}

QString CallService::audioWarning() const
{
    return _voice->audioWarning();
}

double CallService::inputLevel() const
{
    // Zero outside a connected call, whatever level the pipeline last measured.
    return _status == CallStatus::connected ? _voice->inputLevel() : 0.0;
}

std::optional<QString> CallService::consumeNotice()
{
    // Reading empties the notice, so a view that asks twice gets it only the first time.
    return std::exchange(_notice, std::nullopt);
}

// ---- signals in ----

void CallService::onCallSignal(const CallSignalEvent& signal)
{
    if (_closed)
        return;
    // Audio is handled ahead of the log line below, because frames come throughout a call and
    // would flood the log.
    if (signal.action == kAudio) {
        // Frames are taken only from the present peer of a connected call. Those of the same peer
        // while the phone still rings count as `otherCall`, those of someone else during a call as
        // `fromStranger`.
        if (_status == CallStatus::connected && _peer && signal.fromId == _peer->id)
            _voice->receiveAudio(signal.callId, signal.extra.value_or(QString()));
        else if (_peer && signal.fromId != _peer->id)
            ++_signalCounters.fromStranger;
        else
            ++_signalCounters.otherCall;
        return;
    }
    Log::call(QStringLiteral("CallSignal"), QStringLiteral("Incoming action: %1 from %2 (callId: %3)")
                                                .arg(signal.action, signal.fromId, signal.callId));
    if (signal.action == kOffer) {
        // A repeated offer must be caught before the busy check: otherwise a second copy of the
        // ringing call's own offer would be answered with "busy" and end that call for its caller.
        if (_callId == signal.callId || pendingOfferFor(signal.callId)) {
            ++_signalCounters.duplicateOffers;
            return;
        }
        if (_status != CallStatus::idle) {
            Log::call(QStringLiteral("CallSignal"), QStringLiteral("Rejecting offer: line busy"));
            sendSignal(kReject, signal.callId, signal.fromId, QStringLiteral("busy"));
            return;
        }
        // The friend lookup suspends, so the offer goes on as a task and this handler returns at
        // once.
        _steps.spawn(takeOffer(signal), QStringLiteral("incoming call"));
    } else if (signal.action == kRinging) {
        onRinging(signal);
    } else if (signal.action == kAccept) {
        onPeerAccepted(signal);
    } else if (signal.action == kReject) {
        onRejected(signal);
    } else if (signal.action == kHangup) {
        onHungUp(signal);
    } else {
        ++_signalCounters.unknownActions;
    }
}

// The call id is compared before the sender, and a mismatch raises one counter, so a signal with
// both wrong counts as `otherCall` only.
bool CallService::isOfCurrentCall(const CallSignalEvent& signal)
{
    if (!_callId || *_callId != signal.callId) {
        ++_signalCounters.otherCall;
        return false;
    }
    if (!_peer || _peer->id != signal.fromId) {
        ++_signalCounters.fromStranger;
        return false;
    }
    return true;
}

// Matches a late answer to a call that has already ended here. It holds only while no other call
// exists, so an old signal cannot touch a new call.
bool CallService::isOfLastCall(const CallSignalEvent& signal) const
{
    return !_callId && _lastCall && _lastCall->callId == signal.callId && _lastCall->peerId == signal.fromId;
}

// The pointer leads into the list and is valid only until an entry is added or removed.
CallService::PendingOffer* CallService::pendingOfferFor(const QString& callId)
{
    for (PendingOffer& p : _pendingOffers) {
        if (p.callId == callId)
            return &p;
    }
    return nullptr;
}

// The offer is taken by value because the coroutine goes on after the signal handler, and its
// reference, are gone.
QCoro::Task<> CallService::takeOffer(CallSignalEvent offer)
{
    // Listed before the lookup suspends, so that a hangup or a second copy of the offer arriving
    // meanwhile finds it.
    _pendingOffers.append(PendingOffer{offer.callId, offer.fromId});

    // Only a friend may ring this line; the friend list also gives the caller's name.
    const std::optional<AppUser> caller = co_await guarded(this, _friends.find(offer.fromId));

    const PendingOffer* pendingPtr = pendingOfferFor(offer.callId);
    if (!pendingPtr)
        co_return;  // the session ended meanwhile
    // Copied because the removal on the next line invalidates the pointer.
    const PendingOffer pending = *pendingPtr;
    _pendingOffers.removeIf([&](const PendingOffer& p) { return p.callId == offer.callId; });
    if (_closed || pending.cancelled)
        co_return;
    // Rejected without a reason word, which onRejected on the other side shows as the plain "Вызов
    // отклонён".
    if (!caller) {
        ++_signalCounters.refusedOffers;
        Log::call(QStringLiteral("CallSignal"), QStringLiteral("Rejecting offer: caller is not a friend"));
        sendSignal(kReject, offer.callId, offer.fromId);
        co_return;
    }
    // Checked a second time because the line was idle before the lookup but may not be now: the
    // user may have started a call, or another pending offer may have finished first.
    if (_status != CallStatus::idle) {
        Log::call(QStringLiteral("CallSignal"), QStringLiteral("Rejecting offer: line busy"));
        sendSignal(kReject, offer.callId, offer.fromId, QStringLiteral("busy"));
        co_return;
    }
    const std::optional<QByteArray> key = extractPublicKey(offer.extra);
    if (!key && offer.extra)
        ++_signalCounters.badKeys;
    receiveIncomingCall(*caller, offer.callId, key);
}

void CallService::receiveIncomingCall(AppUser caller, QString callId, std::optional<QByteArray> peerKey)
{
    if (_closed || _status != CallStatus::idle)
        return;
    // The call needs some id, since the signals, the last-call check and the key derivation all
    // use it.
    if (callId.isEmpty())
        callId = generateUuid();
    pauseBackgroundMusicIfPlaying();
    // From here on a timeout that was armed for an earlier call no longer matches.
    ++_generation;
    _callId = callId;
    _peer = std::move(caller);
    _isIncoming = true;
    _status = CallStatus::incomingRinging;
    _elapsedSeconds = 0;
    _isMuted = false;
    _isSpeakerOn = true;
    // The old keys go before the new peer key is stored below; the other way round the wipe would
    // take the new one too.
    wipeKeys();
    _lastCall.reset();
    // Kept until the user accepts, because our own key pair is made only then.
    if (peerKey && peerKey->size() == kX25519KeySize)
        _peerKey = *peerKey;

    startToneLoop(true);
    Q_EMIT changed();
    _steps.spawn(_notifications.notifyIncomingCall(_peer->label(), _peer->id), QStringLiteral("incoming call toast"));
    sendSignal(kRinging, callId, _peer->id);
    startRingTimer(true);
}

void CallService::onRinging(const CallSignalEvent& signal)
{
    // Only the views are told. The status stays `outgoingRinging` and the ring timer keeps
    // running.
    if (isOfCurrentCall(signal) && _status == CallStatus::outgoingRinging)
        Q_EMIT changed();
}

void CallService::onPeerAccepted(const CallSignalEvent& signal)
{
    // The status check makes a repeated accept harmless: after the first one the call is
    // connected, and its clock does not start again.
    if (!isOfCurrentCall(signal) || _status != CallStatus::outgoingRinging)
        return;
    _ringTimer.stop();
    Log::call(QStringLiteral("CallStatus"), QStringLiteral("Call accepted by peer, starting E2EE audio"));
    const std::optional<QByteArray> peerKey = extractPublicKey(signal.extra);
    if (!peerKey && signal.extra)
        ++_signalCounters.badKeys;
    // The key is derived before enterConnected, because startVoice copies `_mediaKey` into the
    // parameters of the pipeline.
    if (peerKey && _localKeyPair)
        deriveMediaKey(*peerKey);
    enterConnected();
}

void CallService::onRejected(const CallSignalEvent& signal)
{
    if (isOfLastCall(signal))
        _lastCall.reset();  // its notice is shown once
    else if (!isOfCurrentCall(signal))
        return;
    // The text for a reject without a reason or with an unknown one; "offline" and "busy" replace
    // it.
    QString notice = QStringLiteral("Вызов отклонён");
    if (signal.extra == QStringLiteral("offline"))
        notice = QStringLiteral("Абонент не в сети");
    else if (signal.extra == QStringLiteral("busy"))
        notice = QStringLiteral("Абонент занят");
    Log::call(QStringLiteral("CallStatus"), QStringLiteral("Call rejected (%1)").arg(orNull(signal.extra)));
    // Only the caller can be rejected; whoever sends a reject into an incoming or connected call
    // ends it all the same, and the record says who called.
    if (_peer && _status != CallStatus::idle)
        recordCall(notice, _isIncoming, true);
    // For a call that had already ended there is no peer left, so nothing is recorded a second
    // time and only the notice is shown.
    resetCall(notice);
}

void CallService::onHungUp(const CallSignalEvent& signal)
{
    if (PendingOffer* pending = pendingOfferFor(signal.callId); pending && pending->fromId == signal.fromId) {
        // The entry is marked and not removed, so a further copy of this offer still counts as a
        // duplicate while the lookup runs; takeOffer sees the mark and rings nothing.
        pending->cancelled = true;
        return;
    }
    if (isOfLastCall(signal))
        _lastCall.reset();  // its notice is shown once
    else if (!isOfCurrentCall(signal))
        return;
    Log::call(QStringLiteral("CallStatus"), QStringLiteral("Call hung up by peer"));
    // A connected call is recorded with its length, read before resetCall sets the seconds back to
    // zero.
    if (_peer && _status == CallStatus::connected)
        recordCall(formattedDuration(), _isIncoming, false);
    else if (_peer && _status == CallStatus::incomingRinging)
        recordCall(QStringLiteral("Пропущен"), true, true);
    resetCall(kNoticeEnded);
}

// ---- actions of the user ----

void CallService::startCall(AppUser peer)
{
    if (_closed || _status != CallStatus::idle)
        return;
    pauseBackgroundMusicIfPlaying();
    ++_generation;
    const QString callId = generateUuid();
    Log::call(QStringLiteral("CallAction"),
              QStringLiteral("Starting outgoing call to %1 (%2)").arg(orNull(peer.displayName), peer.id));
    // Moved only after the log line above has read the name and id.
    _peer = std::move(peer);
    _callId = callId;
    _isIncoming = false;
    _status = CallStatus::outgoingRinging;
    _elapsedSeconds = 0;
    _isMuted = false;
    _isSpeakerOn = true;
    _notice.reset();
    _lastCall.reset();
    wipeKeys();
    startToneLoop(false);
    Q_EMIT changed();

    // Must follow wipeKeys, which would drop the new key pair. The pair stays in `_localKeyPair`
    // until the accept brings the peer's half.
    const std::optional<QString> extra = makeLocalKey();
    sendSignal(kOffer, callId, _peer->id, extra);
    startRingTimer(false);
}

// Nothing in the body suspends, so the call is connected by the time the coroutine returns to its
// caller.
QCoro::Task<> CallService::acceptCall()
{
    if (_closed || _status != CallStatus::incomingRinging || !_peer)
        co_return;
    if (!_callId)
        _callId = generateUuid();
    Log::call(QStringLiteral("CallAction"), QStringLiteral("User accepted call from %1").arg(orNull(_peer->displayName)));
    _ringTimer.stop();
    // The ringing stops before the key work, as the first thing the user hears of the answer.
    stopToneLoop();
    const std::optional<QString> extra = makeLocalKey();
    // Both halves are at hand on this side, since the peer's came with the offer, so the key is
    // ready before the accept goes out.
    if (_localKeyPair && _peerKey.size() == kX25519KeySize)
        deriveMediaKey(_peerKey);
    // Connected before anything is sent, so a second accept finds nothing to accept.
    const QString callId = *_callId;
    const QString peerId = _peer->id;
    _status = CallStatus::connected;
    startDurationTimer();
    Q_EMIT changed();
    sendSignal(kAccept, callId, peerId, extra);
    startVoice();
}

void CallService::rejectCall()
{
    if (!_peer)
        return;
    const QString callId = _callId.value_or(generateUuid());
    Log::call(QStringLiteral("CallAction"), QStringLiteral("User rejected call from %1").arg(orNull(_peer->displayName)));
    // Record, signal, reset, in this order: the first two still need `_peer`, which resetCall
    // clears.
    recordCall(QStringLiteral("Отклонён"), true, true);
    sendSignal(kReject, callId, _peer->id);
    resetCall();
}

// Without a peer there is no call and nothing happens, which lets close() call this in any state.
void CallService::hangup()
{
    if (!_peer)
        return;
    const QString callId = _callId.value_or(generateUuid());
    const bool wasConnected = _status == CallStatus::connected;
    Log::call(QStringLiteral("CallAction"), QStringLiteral("User hung up call (wasConnected=%1, duration=%2)")
                                                .arg(boolText(wasConnected), formattedDuration()));
    // After 65 seconds of talk the record holds "01:05"; a call that never connected gets
    // "Пропущен" when it was incoming and "Отменён" when it was outgoing.
    if (wasConnected)
        recordCall(formattedDuration(), _isIncoming, false);
    else
        recordCall(_isIncoming ? QStringLiteral("Пропущен") : QStringLiteral("Отменён"), _isIncoming, true);
    sendSignal(kHangup, callId, _peer->id);
    resetCall();
}

void CallService::toggleMute()
{
    // The flag may change while the phone still rings; startVoice hands its value to the pipeline
    // when the call connects.
    _isMuted = !_isMuted;
    _voice->setMuted(_isMuted);
    Q_EMIT changed();
}

void CallService::toggleSpeaker()
{
    _isSpeakerOn = !_isSpeakerOn;
    _output->setVolume(_isSpeakerOn ? 1.0 : kSpeakerOffVolume);
    _voice->setSpeakerOn(_isSpeakerOn);
    Q_EMIT changed();
}

void CallService::reloadAudioInput()
{
    // Nothing to reload outside a connected call, as startVoice reads the saved microphone itself.
    if (_status != CallStatus::connected)
        return;
    _voice->reloadInput(savedInput(_prefs));
}

QCoro::Task<> CallService::setHideIpInCalls(bool hide)
{
    // The views are told after the write has ended, not when it begins.
    co_await guarded(this, _prefs.setBool(prefs::hideCallIp, hide));
    Log::call(QStringLiteral("CallSecurity"),
              QStringLiteral("Hide IP in calls set to: %1 (Relay mode)").arg(boolText(hide)));
    Q_EMIT changed();
}

void CallService::close()
{
    // First, while the call's data is still there, so that the peer gets its hangup and the
    // history its record. `_closed` then keeps later signals and calls out.
    hangup();
    _closed = true;
    // takeOffer finds its entry gone when its lookup ends and stops there.
    _pendingOffers.clear();
    stopMediaEngine();
}

// ---- keys ----

std::optional<QByteArray> CallService::extractPublicKey(const std::optional<QString>& extra)
{
    if (!extra || extra->isEmpty())
        return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(extra->toUtf8());
    const QJsonValue epk = doc.object().value(QStringLiteral("epk"));
    if (!doc.isObject() || !epk.isString() || epk.toString().isEmpty())
        return std::nullopt;
    try {
        QByteArray key = b64d(epk.toString());
        // A key counts only when the decoded "epk" has exactly the X25519 length; another length,
        // or text that b64d throws on, gives none.
        if (key.size() == kX25519KeySize)
            return key;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// Makes a new pair for each call. Only the public half goes into the returned text, which travels
// as the extra of the offer or accept; the private half stays in `_localKeyPair`.
std::optional<QString> CallService::makeLocalKey()
{
    try {
        _localKeyPair = X25519KeyPair::generate();
        return JsonWriter().put(QStringLiteral("epk"), b64e(_localKeyPair->publicKey())).toString();
    } catch (const std::exception& e) {
        _localKeyPair.reset();
        Log::warn(QStringLiteral("CallCrypto"), QStringLiteral("Failed to make call key pair: ") + QString::fromUtf8(e.what()));
        return std::nullopt;
    }
}

// Needs `_localKeyPair` and `_callId` to be set, as both callers make sure. The call id goes into
// the derivation, so both sides must use the same one.
void CallService::deriveMediaKey(const QByteArray& peerKey)
{
    try {
        _mediaKey = deriveVoiceKey(*_localKeyPair, peerKey, *_callId);
    } catch (const std::exception& e) {
        // A failed derivation leaves no key from before behind.
        secureWipe(_mediaKey);
        Log::warn(QStringLiteral("CallCrypto"), QStringLiteral("Failed to derive call media key: ") + QString::fromUtf8(e.what()));
    }
}

void CallService::wipeKeys()
{
    _localKeyPair.reset();
    secureWipe(_peerKey);
    secureWipe(_mediaKey);
}

// ---- connected call ----

void CallService::enterConnected()
{
    _status = CallStatus::connected;
    startDurationTimer();
    Q_EMIT changed();
    startVoice();
}

void CallService::startVoice()
{
    // The tone and the voice use the same output, so the tone has to end first.
    stopToneLoop();
    CallVoiceParams params;
    params.callId = *_callId;
    params.mediaKey = _mediaKey;
    params.input = savedInput(_prefs);
    params.speakerOn = _isSpeakerOn;
    params.muted = _isMuted;
    _voice->start(std::move(params));
}

void CallService::startDurationTimer()
{
    // Talk time counts from the connection, not from the first ring.
    _elapsedSeconds = 0;
    _durationTimer.start();
}

// ---- timers and tones ----

void CallService::startRingTimer(bool incoming)
{
    _ringIncoming = incoming;
    // Remembers which call the timer belongs to, for the check in onRingTimeout.
    _ringGeneration = _generation;
    _ringTimer.start(_ringTimeout);
}

void CallService::onRingTimeout()
{
    // Example: a timer armed in generation 7 is stale once resetCall has made it 8 and the next
    // call 9, so its timeout cannot end that call.
    if (_ringGeneration != _generation || !_peer || !_callId)
        return;
    if (_ringIncoming) {
        if (_status != CallStatus::incomingRinging)
            return;
        // The caller's own timer ends its side; nothing goes to it.
        recordCall(QStringLiteral("Пропущен"), true, true);
        resetCall(kNoticeMissed);
    } else {
        if (_status != CallStatus::outgoingRinging)
            return;
        // Sent while `_callId` and `_peer` still exist; it stops the ringing on the other side.
        sendSignal(kHangup, *_callId, _peer->id);
        recordCall(QStringLiteral("Нет ответа"), false, true);
        resetCall(kNoticeNoAnswer);
    }
}

void CallService::startToneLoop(bool incoming)
{
    _toneTimer.stop();
    _toneIncoming = incoming;
    const ToneSpec& tone = incoming ? kIncomingTone : kOutgoingTone;
    // The output is opened for the ringing already, and closed by stopMediaEngine when the call
    // ends.
    _output->open();
    _output->setVolume(tone.volume);
    // The first burst sounds now; the timer brings the next one only after a full period.
    playToneBurst();
    _toneTimer.start(tone.periodMs);
}

void CallService::playToneBurst()
{
    if (_output->isOpen())
        _output->writePcm(toneBurst(_toneIncoming));
}

void CallService::stopToneLoop()
{
    _toneTimer.stop();
    _output->reset();
}

// The output closes last, after both its users, the tone loop and the pipeline, have stopped.
void CallService::stopMediaEngine()
{
    stopToneLoop();
    _voice->stop();
    _output->close();
}

void CallService::pauseBackgroundMusicIfPlaying()
{
    // togglePlay would start paused music, hence the check. The music is not resumed when the call
    // ends.
    if (_player.isPlaying())
        _player.togglePlay();
}

void CallService::resetCall(const std::optional<QString>& notice)
{
    // Makes pending timeouts stale even before another call begins.
    ++_generation;
    // Saved before the fields are cleared, for signals that arrive late. A reset without a call
    // leaves the earlier entry as it is.
    if (_callId && _peer)
        _lastCall = LastCall{*_callId, _peer->id};
    _durationTimer.stop();
    _ringTimer.stop();
    stopMediaEngine();
    _status = CallStatus::idle;
    _isIncoming = false;
    _peer.reset();
    _callId.reset();
    _elapsedSeconds = 0;
    wipeKeys();
    // A reset without a notice keeps one that has not been read yet.
    if (notice && !notice->isEmpty())
        _notice = notice;
    Q_EMIT changed();
}

// ---- signals out ----

void CallService::sendSignal(const QString& action, const QString& callId, const QString& peerId,
                        const std::optional<QString>& extra)
{
    _ws.sendCallSignal(action, callId, peerId, extra);
}

// ---- history ----

QString CallService::historyOwner() const
{
    // An empty account id means that nobody is signed in.
    return _account.id().isEmpty() ? QStringLiteral("guest") : _account.id();
}

QString CallService::historyStorageKey() const
{
    return kHistoryPrefix + historyOwner();
}

void CallService::ensureHistorySynced()
{
    // Compares owners, so after a change of account the list is read again, while repeated calls
    // for the same owner cost nothing.
    if (_loadedOwner != historyOwner())
        loadHistory();
}

void CallService::loadHistory()
{
    _loadedOwner = historyOwner();
    std::optional<QString> text = _prefs.getString(historyStorageKey());
    if (!text && _loadedOwner == QStringLiteral("guest"))
        text = _prefs.getString(kOldGuestHistory);
    // Cleared even when nothing is stored, so the records of the previous owner do not stay in
    // view.
    _records.clear();
    if (text) {
        CallHistoryText read = parseCallHistory(*text);
        _records = std::move(read.records);
        if (!read.complete)
            return;  // what could be read stays; nothing to announce
    }
    Q_EMIT changed();
}

// Must run before resetCall, which clears `_peer`. It emits nothing itself: the callers reset the
// call next, and that emits `changed`.
void CallService::recordCall(const QString& duration, bool incoming, bool missed)
{
    if (!_peer)
        return;
    // If the account changed since the last reading, its own list is loaded first; otherwise the
    // old owner's records would be written under the new owner's key.
    if (_loadedOwner != historyOwner())
        loadHistory();
    CallRecord r;
    r.id = generateUuid();
    r.peerId = _peer->id;
    r.name = _peer->label();
    r.username = _peer->username;
    r.isIncoming = incoming;
    r.isMissed = missed;
    r.duration = duration;
    r.timestamp = IsoTime::nowLocal();
    // At the front, because the stored history runs from newest to oldest.
    _records.prepend(std::move(r));
    // The whole list is written anew each time. Key and text are worked out now, so a later change
    // of account does not redirect this write.
    _steps.spawn(_prefs.setString(historyStorageKey(), writeCallHistory(_records)), QStringLiteral("call history"));
}

}  // namespace qel
