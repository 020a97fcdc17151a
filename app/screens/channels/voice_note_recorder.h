#pragma once

#include "base/app_paths.h"

#include <QList>
#include <QMediaCaptureSession>
#include <QMediaRecorder>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

class QAudioInput;

namespace qel {

// Records a voice note from the default microphone into an AAC file (".m4a": 128 kbit/s,
// 44.1 kHz, stereo).
class ChannelVoiceRecorder : public QObject {
    Q_OBJECT
public:
    explicit ChannelVoiceRecorder(QObject* parent = nullptr);
    ~ChannelVoiceRecorder() override;

    // A microphone is there to record from.
    static bool hasMicrophone();
    // The file of a new recording in `folder`: "voice_" and the time in milliseconds.
    static QString newRecordingPath(const AppPaths& paths);

    // Raises std::runtime_error when the recorder does not start.
    QCoro::Task<> start(QString path);
    // The file written (empty when there is none).
    QCoro::Task<QString> stop();
    bool isRecording() const;

Q_SIGNALS:
    void settled();

private:
    QMediaCaptureSession _capture;
    QAudioInput* _input = nullptr;
    QMediaRecorder _recorder;
    QString _path;
};

// The 24 levels a voice note carries: sampled evenly from the recorded levels, repeated when
// there are fewer, a sine when there are none.
QList<qint64> voiceWaveform(const QList<int>& samples);

}  // namespace qel
