#pragma once

#include "models/app_user.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <optional>

namespace qel {

class AudioPlayerService;

enum class CallStatus { idle, outgoingRinging, incomingRinging, connected };

// The voice-call state of one session. `changed` fires on every change of the call state and once
// a second while a call is connected.
class CallService : public QObject {
    Q_OBJECT
public:
    explicit CallService(AudioPlayerService& player);

    CallStatus status() const { return _status; }
    const std::optional<AppUser>& peer() const { return _peer; }
    // Elapsed whole seconds of the connected call as "MM:SS" (minutes are not wrapped at 60).
    QString formattedDuration() const;
    std::optional<QString> consumeNotice();

    void startCall(AppUser peer);
    QCoro::Task<> acceptCall();
    void rejectCall();
    void hangup();

    // The signalling layer reports a ringing incoming call.
    void receiveIncomingCall(AppUser peer);

Q_SIGNALS:
    void changed();

private:
    void toIdle();

    AudioPlayerService& _player;
    CallStatus _status = CallStatus::idle;
    std::optional<AppUser> _peer;
    std::optional<QString> _notice;
    qint64 _seconds = 0;
    QTimer _ticker;
};

}  // namespace qel
