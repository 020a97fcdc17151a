#pragma once

#include "voice/mic_stream.h"
#include "voice/pcm_convert.h"
#include "voice/voice_frame.h"
#include "voice/voice_send_queue.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

namespace qel {

class PcmAudioOutput;

struct CallVoiceParams {
    QString callId;
    QByteArray mediaKey;  // 32 bytes; anything else means the call carries no voice
    VoiceInputChoice input;
    bool speakerOn = true;
    bool muted = false;
};

// The voice of one connected call: microphone capture with format fallbacks, conversion to
// 16 kHz mono, 100 ms frames, the send queue, encryption to "e1:" frames and, the other way,
// decryption and playback through the output it is given. The caller sends the frames this
// announces as "audio" signals and hands received ones to receiveAudio(). It knows nothing of
// the socket or the session. Everything runs on the event loop; stop() is immediate.
class CallVoicePipeline : public QObject {
    Q_OBJECT
public:
    static constexpr double kSpeakerOffVolume = 0.35;

    explicit CallVoicePipeline(PcmAudioOutput& output, QObject* parent = nullptr);
    ~CallVoicePipeline() override;

    // Starts the voice of a connected call; a running one is stopped first. `formatStartIndex`
    // skips capture formats (a device that accepted them and then delivered nothing).
    void start(CallVoiceParams params, int formatStartIndex = 0);
    // Stops capture, forgets queued speech, wipes the key and closes the output. Does nothing
    // when not running, so a late stop never touches an output a newer call has opened.
    void stop();
    bool isRunning() const { return _running; }

    // Muting drops what was captured but not yet sent: it is never sent after unmuting.
    void setMuted(bool muted);
    void setSpeakerOn(bool on);
    // Moves the capture to the device saved now, keeping the call.
    void reloadInput(const VoiceInputChoice& input);

    // An "audio" signal of the peer. Frames of another call, without the key, malformed,
    // replayed, reflected or forged are dropped and counted.
    void receiveAudio(const QString& callId, const QString& extra);

    bool hasVoiceKey() const { return _cipher && _cipher->hasKey(); }
    double inputLevel() const { return _inputLevel; }
    QString audioWarning() const { return _audioWarning; }
    std::optional<PcmFormatCandidate> captureFormat() const;

    struct Counters {
        int framesSent = 0;
        int framesPlayed = 0;
        int playoutRestarts = 0;    // frames that found the output dry
        int framesDroppedFull = 0;  // oldest frames dropped from a full send queue
        int otherCallFrames = 0;    // received while not running or for another call
        VoiceDropCounts received;
    };
    Counters counters() const;

Q_SIGNALS:
    // One encrypted frame to send as an "audio" signal of `callId`.
    void audioFrameReady(const QString& callId, const QString& extra);
    void inputLevelChanged(double level);
    void audioWarningChanged(const QString& warning);

private:
    void openMic(int formatStartIndex);
    void closeMic();
    void onChunk(const QByteArray& bytes);
    void onStreamError(const QString& error);
    void onStreamEnded();
    void postDrain();
    void drain();
    void dropCapturedSpeech();
    void setWarning(const QString& warning);
    void setInputLevel(double level);
    void logAudioError(const QString& message);
    void applyVolume();

    PcmAudioOutput& _output;
    bool _running = false;
    QString _callId;
    std::unique_ptr<VoiceCipher> _cipher;
    VoiceInputChoice _input;
    bool _muted = false;
    bool _speakerOn = true;

    std::unique_ptr<MicStream> _mic;
    std::optional<VoiceSendQueue> _sendQueue;  // one per capture stream, in its format
    bool _gotAudioChunk = false;
    bool _drainPosted = false;
    int _framesDroppedBefore = 0;   // dropped by the send queues of earlier streams
    quint64 _session = 0;           // bumped by every capture stream and stop; posted work of an older one is void

    double _inputLevel = 0.0;
    QString _audioWarning;
    std::optional<std::chrono::steady_clock::time_point> _lastAudioErrorAt;
    Counters _counters;
};

}  // namespace qel
