#pragma once

#include <QAudioFormat>
#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <memory>
#include <stdexcept>

class QAudioSource;
class QIODevice;

namespace qel {

class SerialExecutor;
class VoiceNoteEncoder;

// A note that did not come out whole (no sound captured, or a file short of what was recorded);
// its text is the one the user sees.
class VoiceNoteNotRecorded : public std::runtime_error {
public:
    VoiceNoteNotRecorded() : std::runtime_error("Не удалось записать голосовое сообщение") {}
};

// Records one voice note at a time from the system's default microphone: AAC-LC in MPEG-4 at
// 128 kbit/s, 44.1 kHz, two channels, into a file of an owner-only folder. One capture stream
// feeds both the encoder (on a worker thread) and the level that is sampled for every 200 ms of
// sound for the waveform, so what the meter shows is what the file holds.
// The file is the caller's once stop() gave its path; cancel() and the destructor remove it.
class VoiceNoteRecorder : public QObject {
    Q_OBJECT
public:
    static constexpr int kSampleIntervalMs = 200;
    static constexpr int kWaveformSize = 24;

    // `folder` is made owner-only when a recording starts.
    explicit VoiceNoteRecorder(QString folder, QObject* parent = nullptr);
    ~VoiceNoteRecorder() override;

    // A default microphone is there to record from.
    static bool hasMicrophone();

    // Starts a recording into "<folder>/voice_<ms>.m4a" and waits until the microphone delivers.
    // Raises with the reason when it cannot, also while the last note is still being finished.
    QCoro::Task<> start();
    // Ends the recording and gives the file's path once the file holds about as much sound as
    // was recorded; raises VoiceNoteNotRecorded, with the file removed, otherwise.
    QCoro::Task<QString> stop();
    // Ends it and removes the file.
    void cancel();

    bool isRecording() const { return _recording; }
    // Whole seconds recorded so far, by the clock of the sound (the sample timer may run early).
    int seconds() const { return int((_recording ? _since.elapsed() : _recordedMs) / 1000); }
    const QList<int>& amplitudeSamples() const { return _amplitudeSamples; }

    // A level sample: the integer part of clamp(dBFS + 50, 5, 50) × 1.8, from 9 to 90.
    static int levelSample(double dbfs);
    // The 24 waveform values of a note from its level samples.
    static QList<qint64> waveform(const QList<int>& samples);
    // Whether a file of `fileMs` holds a recording that ran for `recordedMs`.
    static bool holdsRecording(qint64 fileMs, qint64 recordedMs);

Q_SIGNALS:
    // Every second while recording.
    void secondsChanged(int seconds);

private:
    void onTick();
    void onCaptured();
    // Lets the microphone go; the clock of the note runs on unless `stopClock`.
    void closeCapture(bool stopClock = true);
    void takeLevels(const QByteArray& pcm);
    qint64 spanFrames() const;
    void endSpan();

    QString _folder;
    QString _path;
    std::unique_ptr<SerialExecutor> _worker;
    std::shared_ptr<VoiceNoteEncoder> _encoder;
    std::unique_ptr<QAudioSource> _source;
    QPointer<QIODevice> _stream;
    QAudioFormat _format;
    QElapsedTimer _since;  // from the first captured sound
    QElapsedTimer _lastSound;
    bool _heard = false;
    bool _finishing = false;
    int _peak = 0;  // loudest sample of the span of sound being measured
    qint64 _spanFrames = 0;  // frames of that span so far
    qint64 _capturedFrames = 0;  // handed to the encoder
    qint64 _frameLimit = -1;     // from the stop on: the frames the note has, at most
    QTimer _timer;
    int _shownSeconds = 0;
    qint64 _recordedMs = 0;  // once stopped
    QList<int> _amplitudeSamples;
    bool _recording = false;
};

}  // namespace qel
