#pragma once

#include "crypto/primitives.h"
#include "media/call_record.h"
#include "models/app_user.h"
#include "models/socket_events.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

namespace qel {

class Account;
class AudioPlayerService;
class CallVoicePipeline;
class Friends;
class NotificationService;
class PcmAudioOutput;
class PreferencesStore;
class TaskGroup;
class WsClient;

enum class CallStatus { idle, outgoingRinging, incomingRinging, connected };

// The voice calls of one session: one call at a time with one friend. Signals and, once both
// sides have accepted, the encrypted voice travel as "call_signal" frames through the server.
// The service keeps the call's state, plays the ring tones, drives the voice pipeline, hands
// end-of-call notices to the main layout and keeps the user's call history.
//
// Every signal is taken only from the peer of the call it names; an offer only from a friend.
// The call generation guards every wait: a reset or a newer call makes the continuation of an
// older one give up. `changed` fires after every change of state, on each second of a connected
// call and after the history was (re)loaded.
class CallService : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kRingTimeout{45000};
    static constexpr double kSpeakerOffVolume = 0.35;

    CallService(WsClient& ws, Friends& friends, PreferencesStore& preferences, NotificationService& notifications,
                AudioPlayerService& player, Account& account, TaskGroup& steps);
    ~CallService() override;

    CallStatus status() const { return _status; }
    const std::optional<AppUser>& peer() const { return _peer; }
    const std::optional<QString>& callId() const { return _callId; }
    bool isIncoming() const { return _isIncoming; }
    bool isMuted() const { return _isMuted; }
    bool isSpeakerOn() const { return _isSpeakerOn; }
    // The call's voice is end-to-end encrypted (both keys arrived and the key was derived).
    bool hasMediaKey() const { return !_mediaKey.isEmpty(); }
    // The microphone warning of the current call; empty when there is none.
    QString audioWarning() const;
    // Peak level 0..1 of the own microphone while connected.
    double inputLevel() const;
    qint64 elapsedSeconds() const { return _elapsedSeconds; }
    QString formattedDuration() const { return formatCallDuration(_elapsedSeconds); }

    // Newest first.
    QList<CallRecord> history() const { return _records; }
    // Reloads the history when the signed-in user is not the owner of the loaded one.
    void ensureHistorySynced();
    // The pending end-of-call notice, cleared by reading it.
    std::optional<QString> consumeNotice();

    // Calls `peer` when the line is free; otherwise does nothing.
    void startCall(AppUser peer);
    // Rings for a call of `caller`, already known to be a friend (the socket's offers are checked
    // first), with the peer's 32-byte key when it came along; a call id is made when none is
    // given. Nothing while the line is busy.
    void receiveIncomingCall(AppUser caller, QString callId = {}, std::optional<QByteArray> peerKey = std::nullopt);
    // Accepts the ringing incoming call; a second accept does nothing.
    QCoro::Task<> acceptCall();
    void rejectCall();
    // Ends or cancels the current call and tells the peer; nothing without a call.
    void hangup();
    void toggleMute();
    void toggleSpeaker();
    // Moves the capture of a connected call to the microphone saved in the settings now.
    void reloadAudioInput();
    // Stores prefs::hideCallIp. Every call goes through the server anyway.
    QCoro::Task<> setHideIpInCalls(bool hide);

    // Hangs up and ignores every later signal (the session ends).
    void close();

    // How long a call rings before it counts as unanswered.
    void setRingTimeout(std::chrono::milliseconds timeout) { _ringTimeout = timeout; }

    // The key an "offer" or "accept" carries: the 32 bytes of its "epk", else none.
    static std::optional<QByteArray> extractPublicKey(const std::optional<QString>& extra);

    // Signals that were dropped, by reason; the call goes on.
    struct SignalCounters {
        int fromStranger = 0;   // not from the peer of the call it names
        int otherCall = 0;      // for another call, or for none
        int refusedOffers = 0;  // offers of someone who is not a friend
        int duplicateOffers = 0;
        int unknownActions = 0;
        int badKeys = 0;        // an offer or accept whose key cannot be read
    };
    const SignalCounters& signalCounters() const { return _signalCounters; }
    // The voice of the current (or last) call: frames sent, played and dropped.
    const CallVoicePipeline& voice() const { return *_voice; }

Q_SIGNALS:
    void changed();
    void inputLevelChanged(double level);

private:
    struct PendingOffer {
        QString callId;
        QString fromId;
        bool cancelled = false;  // the caller hung up before the line rang
    };
    struct LastCall {
        QString callId;
        QString peerId;
    };

    void onCallSignal(const CallSignalEvent& signal);
    QCoro::Task<> takeOffer(CallSignalEvent offer);
    void onRinging(const CallSignalEvent& signal);
    void onPeerAccepted(const CallSignalEvent& signal);
    void onRejected(const CallSignalEvent& signal);
    void onHungUp(const CallSignalEvent& signal);
    // The signal names the current call and comes from its peer; counts it otherwise.
    bool isOfCurrentCall(const CallSignalEvent& signal);
    // A late "reject" or "hangup" of the call that just ended.
    bool isOfLastCall(const CallSignalEvent& signal) const;
    PendingOffer* pendingOfferFor(const QString& callId);
    void sendSignal(const QString& action, const QString& callId, const QString& peerId,
               const std::optional<QString>& extra = std::nullopt);

    // A new ephemeral key pair and the extra {"epk": ...} that carries its public half.
    std::optional<QString> makeLocalKey();
    void deriveMediaKey(const QByteArray& peerKey);
    void enterConnected();
    void startVoice();

    void startRingTimer(bool incoming);
    void onRingTimeout();
    void startDurationTimer();
    void startToneLoop(bool incoming);
    void playToneBurst();
    void stopToneLoop();
    void stopMediaEngine();
    void pauseBackgroundMusicIfPlaying();
    void resetCall(const std::optional<QString>& notice = std::nullopt);
    void wipeKeys();

    QString historyOwner() const;
    QString historyStorageKey() const;
    void loadHistory();
    void recordCall(const QString& duration, bool incoming, bool missed);

    WsClient& _ws;
    Friends& _friends;
    PreferencesStore& _prefs;
    NotificationService& _notifications;
    AudioPlayerService& _player;
    Account& _account;
    TaskGroup& _steps;

    CallStatus _status = CallStatus::idle;
    std::optional<AppUser> _peer;
    std::optional<QString> _callId;
    bool _isIncoming = false;
    bool _isMuted = false;
    bool _isSpeakerOn = true;
    qint64 _elapsedSeconds = 0;
    quint64 _generation = 0;
    bool _closed = false;

    std::optional<X25519KeyPair> _localKeyPair;
    QByteArray _peerKey;
    QByteArray _mediaKey;

    std::unique_ptr<PcmAudioOutput> _output;  // before the pipeline that plays through it
    std::unique_ptr<CallVoicePipeline> _voice;
    QTimer _durationTimer;
    QTimer _toneTimer;
    QTimer _ringTimer;
    bool _toneIncoming = false;
    bool _ringIncoming = false;
    quint64 _ringGeneration = 0;
    std::chrono::milliseconds _ringTimeout = kRingTimeout;

    QList<PendingOffer> _pendingOffers;  // offers whose caller is being looked up
    std::optional<LastCall> _lastCall;
    std::optional<QString> _notice;
    SignalCounters _signalCounters;

    QString _loadedOwner;
    QList<CallRecord> _records;
};

}  // namespace qel
