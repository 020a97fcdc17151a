#include "media/voice_note_recorder.h"

#include "base/app_paths.h"
#include "base/log_service.h"

#include <QAudioDevice>
#include <QAudioInput>
#include <QAudioSource>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QMediaFormat>
#include <QMediaRecorder>
#include <QUrl>
#include <QtEndian>

#include <QCoro/QCoroSignal>

#include <chrono>
#include <cmath>
#include <stdexcept>

namespace qel {

namespace {

constexpr auto kStateTimeout = std::chrono::seconds(5);

// Whether an MPEG-4 file has its index: the muxer writes it last, and a file without it does
// not play. Walks the top-level boxes by their headers only.
bool hasMovieIndex(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const qint64 end = file.size();
    qint64 at = 0;
    while (at + 8 <= end) {
        file.seek(at);
        const QByteArray head = file.read(16);
        if (head.size() < 8)
            return false;
        quint64 size = qFromBigEndian<quint32>(head.constData());
        qint64 header = 8;
        if (size == 1) {
            if (head.size() < 16)
                return false;
            size = qFromBigEndian<quint64>(head.constData() + 8);
            header = 16;
        } else if (size == 0) {
            size = quint64(end - at);
        }
        if (size < quint64(header) || size > quint64(end - at))
            return false;
        if (head.mid(4, 4) == "moov")
            return true;
        at += qint64(size);
    }
    return false;
}

}  // namespace

VoiceNoteRecorder::VoiceNoteRecorder(QString folder, QObject* parent) : QObject(parent), _folder(std::move(folder))
{
    _timer.setInterval(kSampleIntervalMs);
    connect(&_timer, &QTimer::timeout, this, &VoiceNoteRecorder::onTick);
}

VoiceNoteRecorder::~VoiceNoteRecorder()
{
    cancel();
}

bool VoiceNoteRecorder::hasMicrophone()
{
    return !QMediaDevices::defaultAudioInput().isNull();
}

int VoiceNoteRecorder::levelSample(double dbfs)
{
    if (std::isnan(dbfs))
        dbfs = -160;
    return int(std::clamp(dbfs + 50, 5.0, 50.0) * 1.8);
}

QList<qint64> VoiceNoteRecorder::waveform(const QList<int>& samples)
{
    QList<qint64> out;
    out.reserve(kWaveformSize);
    const qsizetype n = samples.size();
    for (int i = 0; i < kWaveformSize; ++i) {
        if (n >= kWaveformSize)
            out.append(samples[qsizetype(std::floor(i * (double(n) / kWaveformSize)))]);
        else if (n > 0)
            out.append(samples[i % n]);
        else
            out.append(qint64(std::sin(0.6 * i) * 35 + 45));
    }
    return out;
}

QCoro::Task<> VoiceNoteRecorder::start()
{
    if (_recording)
        co_return;
    // The last note is still being finished: its recorder and file are not to be replaced.
    if (_recorder)
        throw std::runtime_error("the last voice note is still being finished");
    const QAudioDevice device = QMediaDevices::defaultAudioInput();
    if (device.isNull())
        throw std::runtime_error("no microphone");
    if (!AppPaths::ensurePrivateDir(_folder))
        throw std::runtime_error("the voice-note folder cannot be made private");

    _path = _folder + QStringLiteral("/voice_") + QString::number(QDateTime::currentMSecsSinceEpoch()) + QStringLiteral(".m4a");
    _session = std::make_unique<QMediaCaptureSession>();
    _input = std::make_unique<QAudioInput>(device);
    _recorder = std::make_unique<QMediaRecorder>();
    _session->setAudioInput(_input.get());
    _session->setRecorder(_recorder.get());
    QMediaFormat format(QMediaFormat::MPEG4);
    format.setAudioCodec(QMediaFormat::AudioCodec::AAC);
    _recorder->setMediaFormat(format);
    _recorder->setAudioBitRate(128000);
    _recorder->setAudioSampleRate(44100);
    _recorder->setAudioChannelCount(2);
    _recorder->setEncodingMode(QMediaRecorder::ConstantBitRateEncoding);
    _recorder->setOutputLocation(QUrl::fromLocalFile(_path));

    const QPointer<VoiceNoteRecorder> self(this);
    QMediaRecorder* recorder = _recorder.get();
    QString failure;
    // Woken by a change of state and by an error, whichever comes.
    QTimer wake;
    wake.setSingleShot(true);
    connect(recorder, &QMediaRecorder::recorderStateChanged, &wake, [&wake] { wake.start(0); });
    auto onError = connect(recorder, &QMediaRecorder::errorOccurred, &wake, [&failure, &wake](QMediaRecorder::Error, const QString& text) {
        failure = text.isEmpty() ? QStringLiteral("recorder error") : text;
        wake.start(0);
    });
    recorder->record();
    while (recorder->recorderState() != QMediaRecorder::RecordingState && failure.isEmpty()) {
        auto woken = qCoro(&wake, &QTimer::timeout, kStateTimeout);
        const auto fired = co_await woken;
        if (!self)
            throw std::runtime_error("the recorder has gone");
        if (!fired)
            break;
    }
    disconnect(onError);
    if (recorder->recorderState() != QMediaRecorder::RecordingState) {
        if (failure.isEmpty())
            failure = recorder->errorString().isEmpty() ? QStringLiteral("the recorder did not start") : recorder->errorString();
        cancel();
        throw std::runtime_error(failure.toStdString());
    }

    // The level comes from a stream of its own; the recorder does not report one.
    _levelFormat = device.preferredFormat();
    _levelFormat.setSampleFormat(QAudioFormat::Int16);
    if (!device.isFormatSupported(_levelFormat)) {
        _levelFormat.setSampleRate(44100);
        _levelFormat.setChannelCount(1);
    }
    _levelSource = std::make_unique<QAudioSource>(device, _levelFormat);
    _levelStream = _levelSource->start();
    if (_levelStream) {
        connect(_levelStream, &QIODevice::readyRead, this, [this] {
            const QByteArray pcm = _levelStream->readAll();
            const auto* samples = reinterpret_cast<const qint16*>(pcm.constData());
            for (qsizetype i = 0; i < pcm.size() / 2; ++i)
                _peak = std::max(_peak, std::abs(int(samples[i])));
        });
    }
    _recording = true;
    _amplitudeSamples.clear();
    _ticks = 0;
    _peak = 0;
    _timer.start();
}

double VoiceNoteRecorder::currentLevel()
{
    const int peak = std::exchange(_peak, 0);
    if (peak <= 0)
        return -160;
    return 20 * std::log10(peak / 32768.0);
}

void VoiceNoteRecorder::onTick()
{
    ++_ticks;
    if (_ticks % (1000 / kSampleIntervalMs) == 0)
        Q_EMIT secondsChanged(seconds());
    // A level that cannot be read is no sample: with none, the note gets the stand-in shape.
    if (_levelStream)
        _amplitudeSamples.append(levelSample(currentLevel()));
}

void VoiceNoteRecorder::stopLevels()
{
    _timer.stop();
    if (_levelSource) {
        _levelSource->stop();
        _levelSource.reset();
    }
}

QCoro::Task<QString> VoiceNoteRecorder::stop()
{
    if (!_recording || !_recorder)
        throw std::runtime_error("no recording");
    stopLevels();
    _recording = false;
    const QPointer<VoiceNoteRecorder> self(this);
    QMediaRecorder* recorder = _recorder.get();
    QTimer wake;
    wake.setSingleShot(true);
    connect(recorder, &QMediaRecorder::recorderStateChanged, &wake, [&wake] { wake.start(0); });
    connect(recorder, &QMediaRecorder::errorOccurred, &wake, [&wake] { wake.start(0); });
    recorder->stop();
    while (recorder->recorderState() != QMediaRecorder::StoppedState && recorder->error() == QMediaRecorder::NoError) {
        auto woken = qCoro(&wake, &QTimer::timeout, kStateTimeout);
        const auto fired = co_await woken;
        if (!self)
            throw std::runtime_error("the recorder has gone");
        if (!fired)
            break;
    }
    const QUrl actual = recorder->actualLocation();
    QString path = actual.isLocalFile() ? actual.toLocalFile() : _path;
    // The backend may call itself stopped before its muxer has finished the file.
    QElapsedTimer finishing;
    finishing.start();
    while (!hasMovieIndex(path) && finishing.elapsed() < std::chrono::milliseconds(kStateTimeout).count()) {
        QTimer pause;
        pause.setSingleShot(true);
        pause.start(50);
        auto paused = qCoro(&pause, &QTimer::timeout);
        co_await paused;
        if (!self)
            throw std::runtime_error("the recorder has gone");
    }
    _recorder.reset();
    _input.reset();
    _session.reset();
    const QFileInfo file(path);
    // Only a file of our own folder is handed on.
    const bool ours = file.absolutePath() == QFileInfo(_folder).absoluteFilePath();
    if (!file.exists() || file.size() == 0 || !ours || !hasMovieIndex(path)) {
        // An unfinished note does not play: it goes rather than being sent.
        if (ours)
            QFile::remove(path);
        QFile::remove(_path);
        _path.clear();
        throw std::runtime_error("no recording file");
    }
    _path.clear();
    co_return path;
}

void VoiceNoteRecorder::cancel()
{
    stopLevels();
    _recording = false;
    const QString path = std::exchange(_path, QString());
    if (!_recorder) {
        if (!path.isEmpty())
            QFile::remove(path);
        return;
    }
    // The recorder may still write the file after stop(): it goes once the recorder has stopped
    // (or has had its time to).
    QMediaRecorder* recorder = _recorder.release();
    QMediaCaptureSession* session = _session.release();
    QAudioInput* input = _input.release();
    auto finish = [recorder, session, input, path, done = std::make_shared<bool>(false)] {
        if (std::exchange(*done, true))
            return;
        // The backend may have added the format's own extension to the name it was given.
        const QUrl actual = recorder->actualLocation();
        if (actual.isLocalFile())
            QFile::remove(actual.toLocalFile());
        if (!path.isEmpty())
            QFile::remove(path);
        recorder->deleteLater();
        session->deleteLater();
        input->deleteLater();
    };
    if (recorder->recorderState() == QMediaRecorder::StoppedState) {
        finish();
        return;
    }
    connect(recorder, &QMediaRecorder::recorderStateChanged, recorder, [finish](QMediaRecorder::RecorderState state) {
        if (state == QMediaRecorder::StoppedState)
            finish();
    });
    QTimer::singleShot(kStateTimeout, recorder, finish);
    recorder->stop();
}

}  // namespace qel
