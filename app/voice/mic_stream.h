#pragma once

#include "voice/pcm_convert.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

class QAudioSource;
class QIODevice;

namespace qel {

// The microphone the user saved: "pref_audio_input_id" and "pref_audio_input".
struct VoiceInputChoice {
    QString id;
    QString label;
};

// The capture devices of the audio system (empty without a sound server), each with its own
// description as its label.
QList<CaptureDevice> listInputDevices();
// The kind of a capture device as far as its system name tells it ("alsa_input.usb-...",
// "bluez_input...", "alsa_input.pci-..."): "usb", "bluetooth", "builtin", "headset", or
// "audioinput" when the name says nothing of it.
QString captureDeviceKind(const QString& systemName);

// The saved device, or none for the system default. `listDevices` is only called when a device
// other than the default was saved; a saved device that is no longer there falls back to the
// default with a warning.
std::optional<CaptureDevice> resolveSelectedInputDevice(const VoiceInputChoice& choice,
                                                       const std::function<QList<CaptureDevice>()>& listDevices);

// No capture format could be started; the text is the last refusal.
class MicOpenError : public std::runtime_error {
public:
    explicit MicOpenError(const QString& message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromStdString(what()); }
};

// Tries `candidates` from `startIndex` on, in order, until `tryFormat` accepts one (it returns
// false and sets the error to refuse). Returns the accepted index; throws MicOpenError with the
// last refusal, or when nothing was left to try.
int walkCaptureFormats(const QList<PcmFormatCandidate>& candidates, int startIndex,
                       const std::function<bool(const PcmFormatCandidate&, QString& error)>& tryFormat);

// One running capture stream of interleaved signed 16-bit little-endian samples in `format()`.
class MicStream : public QObject {
    Q_OBJECT
public:
    // A stream that delivers nothing for this long counts as ended.
    static constexpr std::chrono::milliseconds kSilentStreamLimit{3000};

    // Opens the device (none: the system default) with the first capture format from `startIndex`
    // that starts, logging each refusal. Throws MicOpenError.
    static std::unique_ptr<MicStream> openWithFallback(const std::optional<CaptureDevice>& device, int startIndex = 0);
    ~MicStream() override;

    PcmFormatCandidate format() const { return _format; }
    // The format's place in the device's candidate list.
    int formatIndex() const { return _formatIndex; }
    bool isLastFormat() const { return _formatIndex + 1 >= _candidateCount; }
    QString deviceLabel() const { return _deviceLabel; }

    bool isRecording() const;
    void stop();
    // Drops what the stream has captured and not delivered yet.
    void dropBuffered();

Q_SIGNALS:
    void chunkCaptured(const QByteArray& bytes);
    // The stream reported an error.
    void streamError(const QString& error);
    // The stream stopped by itself, or went silent for kSilentStreamLimit.
    void streamEnded();

private:
    MicStream(std::unique_ptr<QAudioSource> source, QIODevice* io, PcmFormatCandidate format, int index, int count,
              QString deviceLabel);
    void onStateChanged();
    void endStream();

    std::unique_ptr<QAudioSource> _source;
    QIODevice* _io;
    PcmFormatCandidate _format;
    int _formatIndex;
    int _candidateCount;
    QString _deviceLabel;
    QTimer _watchdog;
    bool _stopping = false;
    int _reportedError = 0;  // QAudio::Error last signalled
};

}  // namespace qel
