// PcmAudioOutput over Qt's audio sink, pulling from a bounded queue of written chunks.

#include "voice/pcm_audio_output.h"

#include "voice/pcm_playback_queue.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QMediaDevices>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qel {

namespace {

constexpr qint64 kBytesPerMs = 16000 * 2 / 1000;
constexpr qint64 kQueueBytes = 1000 * kBytesPerMs;  // a whole ring-tone burst fits
// The sink's own buffer: 100 ms, so that a stopped tone ends quickly and voice is not delayed.
constexpr qsizetype kSinkBufferBytes = 3200;

void diagnostic(const QString& line)
{
    std::fputs(qPrintable(QStringLiteral("[PcmAudioOutput] ") + line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

}  // namespace

struct PcmAudioOutput::Backend {
    PcmPlaybackQueue queue{kQueueBytes};
    std::unique_ptr<QAudioSink> sink;  // after the queue it reads, so it goes first
    double volume = 1.0;
};

PcmAudioOutput::PcmAudioOutput() : _backend(std::make_unique<Backend>()) {}

PcmAudioOutput::~PcmAudioOutput()
{
    close();
}

bool PcmAudioOutput::open()
{
    if (_backend->sink)
        return true;
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    if (device.isNull()) {
        diagnostic(QStringLiteral("open error: no audio output device"));
        return false;
    }
    QAudioFormat format;
    format.setSampleRate(16000);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Int16);
    auto sink = std::make_unique<QAudioSink>(device, format);
    sink->setBufferSize(kSinkBufferBytes);
    sink->setVolume(_backend->volume);
    sink->start(&_backend->queue);
    if (sink->error() != QAudio::NoError) {
        diagnostic(QStringLiteral("open error: audio sink error %1").arg(int(sink->error())));
        return false;
    }
    _backend->sink = std::move(sink);
    return true;
}

void PcmAudioOutput::writePcm(const QByteArray& pcm)
{
    if (!_backend->sink || pcm.isEmpty())
        return;
    _backend->queue.push(pcm);
}

void PcmAudioOutput::writeLivePcm(const QByteArray& pcm)
{
    if (!_backend->sink || pcm.isEmpty())
        return;
    _backend->queue.push(pcm);
    // What the sink holds already counts toward the lag.
    const qint64 inSink = std::max<qint64>(0, _backend->sink->bufferSize() - _backend->sink->bytesFree());
    _backend->queue.trimTo(kLiveLagMs * kBytesPerMs - inSink);
}

void PcmAudioOutput::reset()
{
    if (!_backend->sink)
        return;
    // A new sink drops what the old one has buffered as well.
    close();
    open();
}

void PcmAudioOutput::close()
{
    if (!_backend->sink)
        return;
    _backend->sink->stop();
    _backend->sink.reset();
    _backend->queue.clear();
}

void PcmAudioOutput::setVolume(double volume)
{
    _backend->volume = std::isnan(volume) ? 0.0 : std::clamp(volume, 0.0, 1.0);
    if (_backend->sink)
        _backend->sink->setVolume(_backend->volume);
}

bool PcmAudioOutput::isOpen() const
{
    return bool(_backend->sink);
}

double PcmAudioOutput::volume() const
{
    return _backend->volume;
}

qint64 PcmAudioOutput::queuedBytes() const
{
    if (!_backend->sink)
        return 0;
    // The sink's own buffer is what the sound server still holds for it.
    const qint64 inSink = std::max<qint64>(0, _backend->sink->bufferSize() - _backend->sink->bytesFree());
    return _backend->queue.bytesAvailable() + inSink;
}

}  // namespace qel
