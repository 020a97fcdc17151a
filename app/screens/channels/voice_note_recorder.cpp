/*
 * Records a voice note from the default microphone as AAC in an MPEG-4 file and reduces sound
 * levels to a short waveform. State changes and errors of the recorder both arrive as settled(),
 * which start() and stop() wait for, checking the state again after each wake-up. start() throws
 * when recording does not begin; stop() returns the path of the file, or an empty string when
 * there is none.
 */
#include "screens/channels/voice_note_recorder.h"

#include <QAudioDevice>
#include <QAudioInput>
#include <QDateTime>
#include <QFileInfo>
#include <QMediaDevices>
#include <QMediaFormat>
#include <QUrl>

#include <QCoro/QCoroSignal>

#include <chrono>
#include <cmath>
#include <stdexcept>

namespace qel {

using namespace std::chrono_literals;

ChannelVoiceRecorder::ChannelVoiceRecorder(QObject* parent) : QObject(parent)
{
    _input = new QAudioInput(QMediaDevices::defaultAudioInput(), this);
    _capture.setAudioInput(_input);
    _capture.setRecorder(&_recorder);
    QMediaFormat format(QMediaFormat::MPEG4);
    format.setAudioCodec(QMediaFormat::AudioCodec::AAC);
    _recorder.setMediaFormat(format);
    _recorder.setAudioBitRate(128000);
    _recorder.setAudioSampleRate(44100);
    _recorder.setAudioChannelCount(2);
    _recorder.setQuality(QMediaRecorder::HighQuality);
    connect(&_recorder, &QMediaRecorder::recorderStateChanged, this, &ChannelVoiceRecorder::settled);
    connect(&_recorder, &QMediaRecorder::errorOccurred, this, &ChannelVoiceRecorder::settled);
}

ChannelVoiceRecorder::~ChannelVoiceRecorder()
{
    if (isRecording())
        _recorder.stop();
}

bool ChannelVoiceRecorder::hasMicrophone()
{
    return !QMediaDevices::audioInputs().isEmpty();
}

QString ChannelVoiceRecorder::newRecordingPath(const AppPaths& paths)
{
    // In the user's own cache folder: a shared temporary folder would let another user plant it.
    return paths.cachePath(QStringLiteral("voice_") + QString::number(QDateTime::currentMSecsSinceEpoch())
                           + QStringLiteral(".m4a"));
}

bool ChannelVoiceRecorder::isRecording() const
{
    return _recorder.recorderState() == QMediaRecorder::RecordingState;
}

QCoro::Task<> ChannelVoiceRecorder::start(QString path)
{
    _path = path;
    _recorder.setOutputLocation(QUrl::fromLocalFile(path));
    _recorder.record();
    // At most 20 waits of 250 ms, about 5 seconds. The time limit on each wait matters: a change
    // signalled before the wait began would otherwise be missed.
    for (int i = 0; i < 20 && !isRecording() && _recorder.error() == QMediaRecorder::NoError; ++i)
        co_await qCoro(this, &ChannelVoiceRecorder::settled, 250ms);
    if (!isRecording()) {
        const QString why = _recorder.errorString().isEmpty() ? QStringLiteral("the recorder did not start") : _recorder.errorString();
        _recorder.stop();
        throw std::runtime_error(why.toStdString());
    }
}

QCoro::Task<QString> ChannelVoiceRecorder::stop()
{
    if (_recorder.recorderState() != QMediaRecorder::StoppedState) {
        _recorder.stop();
        for (int i = 0; i < 20 && _recorder.recorderState() != QMediaRecorder::StoppedState; ++i)
            co_await qCoro(this, &ChannelVoiceRecorder::settled, 250ms);
    }
    // The recorder may have written elsewhere than asked, so its own answer comes first and
    // `_path` is the fallback.
    QString written = _recorder.actualLocation().toLocalFile();
    if (written.isEmpty())
        written = _path;
    if (!QFileInfo(written).isFile())
        written.clear();
    co_return written;
}

// Gives 24 values for an input of any length. From 24 samples on it picks evenly: with 48, entry
// 23 is sample 46. Fewer are repeated in a cycle: with 5, entry 7 is sample 2. With none, a sine
// between 10 and 80 stands in.
QList<qint64> voiceWaveform(const QList<int>& samples)
{
    QList<qint64> out;
    out.reserve(24);
    const qsizetype n = samples.size();
    for (int i = 0; i < 24; ++i) {
        if (n >= 24)
            out.append(samples[qsizetype(std::floor(i * (double(n) / 24)))]);
        else if (n > 0)
            out.append(samples[i % n]);
        else
            out.append(qint64(std::sin(0.6 * i) * 35 + 45));
    }
    return out;
}

}  // namespace qel
