#include "media/voice_note_recorder.h"

#include "base/app_paths.h"
#include "base/log_service.h"
#include "base/serial_executor.h"
#include "media/voice_note_encoder.h"

#include <QAudioDevice>
#include <QAudioSource>
#include <QDateTime>
#include <QFile>
#include <QMediaDevices>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace qel {

namespace {

const QString kTag = QStringLiteral("VoiceNote");
// A microphone that delivers nothing for this long after its start does not record.
constexpr auto kFirstSoundTimeout = std::chrono::seconds(5);
// A capture that has delivered nothing for this long has ended.
constexpr qint64 kCaptureGoneMs = 1000;
// A file may fall short of the time recorded by this much (the last moments in the capture
// buffers, the encoder's frames) and still hold the note.
constexpr qint64 kShortfallMs = 250;
constexpr qint64 kShortfallPercent = 10;
// At the stop, the sound of the last moments is still on its way from the device (the sound
// server's and the audio back end's buffers, more of them on a busy machine): the capture stays
// open until it has delivered the time recorded, for at most this long.
constexpr qint64 kTailWaitMs = 1000;

struct Finished {
    bool whole = false;
    qint64 fileMs = 0;
    qint64 capturedMs = 0;
    QString failure;
};

}  // namespace

VoiceNoteRecorder::VoiceNoteRecorder(QString folder, QObject* parent) : QObject(parent), _folder(std::move(folder))
{
    _timer.setInterval(kSampleIntervalMs);
    connect(&_timer, &QTimer::timeout, this, &VoiceNoteRecorder::onTick);
}

VoiceNoteRecorder::~VoiceNoteRecorder()
{
    cancel();
    // The removal of the file is one of the worker's jobs: it must run before the worker goes.
    if (_worker)
        _worker->drain();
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

bool VoiceNoteRecorder::holdsRecording(qint64 fileMs, qint64 recordedMs)
{
    return fileMs > 0 && fileMs >= recordedMs - kShortfallMs - recordedMs * kShortfallPercent / 100;
}

QCoro::Task<> VoiceNoteRecorder::start()
{
    if (_recording)
        co_return;
    // The last note is still being finished (or this one is starting): its file is not to be
    // replaced.
    if (_finishing || _encoder)
        throw std::runtime_error("the last voice note is still being finished");
    const QAudioDevice device = QMediaDevices::defaultAudioInput();
    if (device.isNull())
        throw std::runtime_error("no microphone");
    if (!AppPaths::ensurePrivateDir(_folder))
        throw std::runtime_error("the voice-note folder cannot be made private");
    if (!_worker)
        _worker = std::make_unique<SerialExecutor>("voice note");

    // The encoder takes any rate and channel count; this is what the note is written in.
    QAudioFormat format;
    format.setSampleRate(VoiceNoteEncoder::kRate);
    format.setChannelCount(VoiceNoteEncoder::kChannels);
    format.setSampleFormat(QAudioFormat::Int16);
    if (!device.isFormatSupported(format)) {
        format = device.preferredFormat();
        format.setSampleFormat(QAudioFormat::Int16);
    }
    _format = format;
    _path = _folder + QStringLiteral("/voice_") + QString::number(QDateTime::currentMSecsSinceEpoch()) + QStringLiteral(".m4a");
    const auto encoder = std::make_shared<VoiceNoteEncoder>();
    _encoder = encoder;
    _heard = false;
    _peak = 0;
    _spanFrames = 0;
    _amplitudeSamples.clear();
    _capturedFrames = 0;
    _frameLimit = -1;
    const QPointer<VoiceNoteRecorder> self(this);
    const QString path = _path;
    const int rate = format.sampleRate();
    const int channels = format.channelCount();
    QFuture<QString> opening = _worker->run([encoder, path, rate, channels] {
        return encoder->open(path, rate, channels) ? QString() : encoder->failure();
    });
    QString failure = co_await opening;
    if (!self)
        throw std::runtime_error("the recorder has gone");
    if (_encoder != encoder)
        throw std::runtime_error("the recording was cancelled");

    if (failure.isEmpty()) {
        _source = std::make_unique<QAudioSource>(device, format);
        _source->setBufferSize(qsizetype(rate) * channels * 2 / 25);  // 40 ms
        _stream = _source->start();
        if (!_stream)
            failure = QStringLiteral("the microphone cannot be opened");
    }
    if (failure.isEmpty()) {
        connect(_stream, &QIODevice::readyRead, this, &VoiceNoteRecorder::onCaptured);
        // Started is when sound comes: a capture that never delivers must not pass for a note.
        QTimer wake;
        wake.setSingleShot(true);
        connect(_stream, &QIODevice::readyRead, &wake, [&wake] { wake.start(0); });
        connect(_source.get(), &QAudioSource::stateChanged, &wake, [&wake] { wake.start(0); });
        QElapsedTimer waited;
        waited.start();
        while (!_heard) {
            const auto left = std::chrono::milliseconds(kFirstSoundTimeout).count() - waited.elapsed();
            if (left <= 0)
                break;
            auto woken = qCoro(&wake, &QTimer::timeout, std::chrono::milliseconds(left));
            co_await woken;
            if (!self)
                throw std::runtime_error("the recorder has gone");
            if (_encoder != encoder || !_source)
                throw std::runtime_error("the recording was cancelled");
            if (_source->state() == QAudio::StoppedState)
                break;
        }
        if (!_heard)
            failure = QStringLiteral("the microphone delivers no sound");
    }
    if (!failure.isEmpty()) {
        Log::warn(kTag, QStringLiteral("A voice note did not start: ") + failure);
        cancel();
        throw std::runtime_error(failure.toStdString());
    }
    _recording = true;
    _shownSeconds = 0;
    _recordedMs = 0;
    _timer.start();
}

void VoiceNoteRecorder::onCaptured()
{
    if (!_stream)
        return;
    QByteArray pcm = _stream->readAll();
    if (pcm.isEmpty())
        return;
    const qsizetype frameBytes = qsizetype(std::max(_format.channelCount(), 1)) * 2;
    if (_frameLimit >= 0) {
        // Sound from after the stop is not the note's.
        pcm.truncate(std::max<qsizetype>(0, std::min<qsizetype>(pcm.size(), (_frameLimit - _capturedFrames) * frameBytes)));
        if (pcm.isEmpty())
            return;
    }
    _capturedFrames += pcm.size() / frameBytes;
    if (!_heard) {
        _heard = true;
        _since.start();
    }
    _lastSound.start();
    takeLevels(pcm);
    if (const std::shared_ptr<VoiceNoteEncoder> encoder = _encoder)
        _worker->run([encoder, pcm] { encoder->write(pcm); });
}

// A level for each span of sound as it was captured, not for each tick of the clock: the capture
// comes in bursts on a busy machine (nothing for 400 ms, then all of it), and a tick that found
// nothing new drew silence where the file holds the tone.
void VoiceNoteRecorder::takeLevels(const QByteArray& pcm)
{
    const qsizetype channels = std::max(_format.channelCount(), 1);
    const qint64 span = spanFrames();
    const auto* samples = reinterpret_cast<const qint16*>(pcm.constData());
    const qsizetype frames = pcm.size() / (2 * channels);
    for (qsizetype frame = 0; frame < frames;) {
        const qsizetype take = qsizetype(std::min<qint64>(span - _spanFrames, frames - frame));
        for (qsizetype i = frame * channels; i < (frame + take) * channels; ++i)
            _peak = std::max(_peak, std::abs(int(samples[i])));
        frame += take;
        _spanFrames += take;
        if (_spanFrames >= span)
            endSpan();
    }
}

qint64 VoiceNoteRecorder::spanFrames() const
{
    return std::max<qint64>(1, qint64(_format.sampleRate()) * kSampleIntervalMs / 1000);
}

void VoiceNoteRecorder::endSpan()
{
    const int peak = std::exchange(_peak, 0);
    _spanFrames = 0;
    _amplitudeSamples.append(levelSample(peak > 0 ? 20 * std::log10(peak / 32768.0) : -160));
}

void VoiceNoteRecorder::onTick()
{
    onCaptured();
    // A capture the sound server ended stays open and delivers nothing more: it is let go, and
    // the note comes out short.
    if (_stream && _lastSound.elapsed() > kCaptureGoneMs) {
        Log::warn(kTag, QStringLiteral("The microphone stopped delivering during a voice note"));
        closeCapture(false);
    }
    if (const int now = seconds(); now != _shownSeconds) {
        _shownSeconds = now;
        Q_EMIT secondsChanged(now);
    }
}

void VoiceNoteRecorder::closeCapture(bool stopClock)
{
    if (stopClock)
        _timer.stop();
    if (_stream)
        _stream->disconnect(this);
    _stream = nullptr;
    if (_source) {
        _source->disconnect(this);
        _source->stop();
        // The source may be the sender of the signal being handled.
        _source.release()->deleteLater();
    }
}

QCoro::Task<QString> VoiceNoteRecorder::stop()
{
    if (!_recording || !_encoder)
        throw std::runtime_error("no recording");
    onCaptured();  // what the capture holds still belongs to the note
    const qint64 recordedMs = _since.elapsed();
    _recordedMs = recordedMs;
    _recording = false;
    _finishing = true;
    _timer.stop();
    const QPointer<VoiceNoteRecorder> self(this);
    const std::shared_ptr<VoiceNoteEncoder> taken = _encoder;
    const int rate = _format.sampleRate();
    _frameLimit = recordedMs * rate / 1000;
    if (_stream && _capturedFrames < _frameLimit) {
        QTimer wake;
        wake.setSingleShot(true);
        connect(_stream, &QIODevice::readyRead, &wake, [&wake] { wake.start(0); });
        QElapsedTimer waited;
        waited.start();
        while (_stream && _capturedFrames < _frameLimit) {
            const qint64 left = kTailWaitMs - waited.elapsed();
            if (left <= 0)
                break;
            auto woken = qCoro(&wake, &QTimer::timeout, std::chrono::milliseconds(left));
            co_await woken;
            if (!self)
                throw std::runtime_error("the recorder has gone");
            if (_encoder != taken)
                break;
            onCaptured();
        }
    }
    if (_encoder != taken) {
        _finishing = false;
        throw std::runtime_error("the recording was cancelled");
    }
    closeCapture();
    if (_spanFrames >= spanFrames() / 2)
        endSpan();  // the last moments, when they are not a mere scrap
    const std::shared_ptr<VoiceNoteEncoder> encoder = std::exchange(_encoder, nullptr);
    const QString path = std::exchange(_path, QString());
    QFuture<Finished> finishing = _worker->run([encoder, path, rate, recordedMs] {
        Finished f;
        f.capturedMs = encoder->framesWritten() * 1000 / std::max(rate, 1);
        if (encoder->finish()) {
            const VoiceNoteEncoder::Contents contents = VoiceNoteEncoder::read(path);
            f.fileMs = contents.milliseconds();
            f.failure = contents.failure;
            f.whole = contents.failure.isEmpty() && contents.rate == VoiceNoteEncoder::kRate
                      && contents.channels == VoiceNoteEncoder::kChannels && holdsRecording(f.fileMs, recordedMs);
        } else {
            f.failure = encoder->failure();
        }
        // Nothing half-made stays behind.
        if (!f.whole)
            QFile::remove(path);
        return f;
    });
    // The answer always comes through the event loop, so that until it does the note counts as
    // finishing: a worker done before this wait began would let stop() end inside its own call,
    // and a start() right after it would go through.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    const Finished finished = co_await finishing;
    if (!self) {
        QFile::remove(path);
        throw std::runtime_error("the recorder has gone");
    }
    _finishing = false;
    if (!finished.whole) {
        Log::warn(kTag, QStringLiteral("A voice note of %1 ms came out with %2 ms captured and %3 ms in its file%4")
                            .arg(recordedMs)
                            .arg(finished.capturedMs)
                            .arg(finished.fileMs)
                            .arg(finished.failure.isEmpty() ? QString() : QStringLiteral(": ") + finished.failure));
        throw VoiceNoteNotRecorded();
    }
    co_return path;
}

void VoiceNoteRecorder::cancel()
{
    _recording = false;
    closeCapture();
    const std::shared_ptr<VoiceNoteEncoder> encoder = std::exchange(_encoder, nullptr);
    const QString path = std::exchange(_path, QString());
    if (encoder && _worker) {
        _worker->run([encoder, path] {
            encoder->abort();
            QFile::remove(path);
        });
    } else if (!path.isEmpty()) {
        QFile::remove(path);
    }
}

}  // namespace qel
