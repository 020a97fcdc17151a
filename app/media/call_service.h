#pragma once

#include "models/app_user.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <optional>

namespace qel {

class AudioPlayerService;
class PreferencesStore;

enum class CallStatus { idle, outgoingRinging, incomingRinging, connected };

// The voice-call state of one session. `changed` fires on every change of the call state and once
// a second while a call is connected.
class CallService : public QObject {
    Q_OBJECT
public:
    explicit CallService(AudioPlayerService& player, PreferencesStore* preferences = nullptr);

    CallStatus status() const { return _status; }
    const std::optional<AppUser>& peer() const { return _peer; }
    // Elapsed whole seconds of the connected call as "MM:SS" (minutes are not wrapped at 60).
    QString formattedDuration() const;
    std::optional<QString> consumeNotice();
    // Peak level 0..1 of the own microphone while connected.
    double inputLevel() const { return _inputLevel; }

    void startCall(AppUser peer);
    QCoro::Task<> acceptCall();
    void rejectCall();
    void hangup();
    // Moves the capture of a connected call to the microphone saved in the settings now.
    void reloadAudioInput();
    // Stores "pref_hide_call_ip". Every call goes through the server anyway.
    QCoro::Task<> setHideIpInCalls(bool hide);

    // The signalling layer reports a ringing incoming call.
    void receiveIncomingCall(AppUser peer);

Q_SIGNALS:
    void changed();
    void inputLevelChanged(double level);

private:
    void toIdle();

    AudioPlayerService& _player;
    PreferencesStore* _prefs;
    double _inputLevel = 0.0;
    CallStatus _status = CallStatus::idle;
    std::optional<AppUser> _peer;
    std::optional<QString> _notice;
    qint64 _seconds = 0;
    QTimer _ticker;
};

}  // namespace qel
