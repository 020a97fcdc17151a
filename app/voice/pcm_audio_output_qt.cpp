// PcmAudioOutput over Qt's audio sink. The sink lives on a thread of its own, which moves what was
// written from a bounded queue into the sound server as soon as the server has room: the audio on
// its way waits in the server, and a busy event loop of the program cannot starve the output.

#include "voice/pcm_audio_output.h"

#include "voice/pcm_playback_queue.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QMediaDevices>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>

#if defined(Q_OS_LINUX)
#include <pthread.h>
#include <sched.h>
#endif

namespace qel {

namespace {

constexpr qint64 kBytesPerMs = 16000 * 2 / 1000;
constexpr qint64 kQueueBytes = 1000 * kBytesPerMs;  // a whole ring-tone burst fits
// What the server is asked to hold: the whole live lag, so that live audio waits there rather
// than in the queue. A stopped tone still ends at once: reset() opens a new stream.
constexpr qsizetype kSinkBufferBytes = PcmAudioOutput::kLiveLagMs * kBytesPerMs;
// How often the thread tops the server up (a tone is longer than it holds) and notes its answer.
constexpr int kFeedIntervalMs = 10;

void diagnostic(const QString& line)
{
    std::fputs(qPrintable(QStringLiteral("[PcmAudioOutput] ") + line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

// The sound is late whenever this thread is: on a busy machine a thread of the ordinary class woke
// up to 90 ms late, with the server's 50 ms of audio long played. It asks for the real-time class
// that sound servers run their threads in, at its lowest level (its work is a write every 10 ms),
// where the system grants it: to root, or to a user with a real-time limit. Elsewhere it stays.
void askForAudioPriority()
{
#if defined(Q_OS_LINUX)
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_RR);
    // A child the thread starts (none is meant to) does not inherit the class.
    static std::atomic<bool> told{false};
    if (pthread_setschedparam(pthread_self(), SCHED_RR | SCHED_RESET_ON_FORK, &param) != 0 && !told.exchange(true))
        diagnostic(QStringLiteral("the output runs in the ordinary scheduling class: the real-time one is not granted"));
#endif
}

// Owns the sink on the output's thread; only what the server holds is read from elsewhere.
class SinkFeeder : public QObject {
public:
    explicit SinkFeeder(PcmPlaybackQueue& queue) : _queue(queue)
    {
        _tick.setTimerType(Qt::PreciseTimer);
        _tick.setInterval(kFeedIntervalMs);
        _tick.callOnTimeout(this, &SinkFeeder::feed);
    }

    bool open(const QAudioDevice& device, double volume)
    {
        QIODevice* input = nullptr;
        auto sink = startSink(device, volume, kSinkBufferBytes, input);
        // The server may grant less than asked (PulseAudio keeps back a part of it): then what is
        // left of the lead waits here, on wake-ups of this thread and of the server that come late
        // under load, and the server runs dry while the call is on time. Asked once more for what
        // makes up the whole lead.
        if (sink && sink->bufferSize() > 0 && sink->bufferSize() < kSinkBufferBytes) {
            const qsizetype granted = sink->bufferSize();
            sink->stop();
            sink = startSink(device, volume, qsizetype(qint64(kSinkBufferBytes) * kSinkBufferBytes / granted + 1) & ~qsizetype(1), input);
        }
        if (!sink)
            return false;
        _sink = std::move(sink);
        _input = input;
        _tick.start();
        feed();
        return true;
    }

    static std::unique_ptr<QAudioSink> startSink(const QAudioDevice& device, double volume, qsizetype bufferBytes, QIODevice*& input)
    {
        QAudioFormat format;
        format.setSampleRate(16000);
        format.setChannelCount(1);
        format.setSampleFormat(QAudioFormat::Int16);
        auto sink = std::make_unique<QAudioSink>(device, format);
        sink->setBufferSize(bufferBytes);
        sink->setVolume(volume);
        input = sink->start();
        if (sink->error() != QAudio::NoError || !input) {
            diagnostic(QStringLiteral("open error: audio sink error %1").arg(int(sink->error())));
            return nullptr;
        }
        return sink;
    }

    void close()
    {
        _tick.stop();
        if (_sink)
            _sink->stop();
        _sink.reset();
        _input = nullptr;
        _chunk.clear();
        _playsUntilUs = 0;
        _streamQueue = 0;
    }

    void setVolume(double volume)
    {
        if (_sink)
            _sink->setVolume(volume);
    }

    // Moves what the server takes now, in whole samples.
    void feed()
    {
        if (!_sink)
            return;
        const qint64 room = _sink->bytesFree() & ~qint64(1);
        if (_chunk.isEmpty() && room > 0 && _queue.bytesAvailable() > 0)
            _chunk = _queue.read(room);
        if (!_chunk.isEmpty() && room > 0) {
            // The server may take less than it offered: the rest goes first next time.
            const qint64 taken = _input->write(_chunk.constData(), std::min<qint64>(room, _chunk.size()));
            wrote(taken);
            _chunk.remove(0, qsizetype(std::max<qint64>(0, taken)));
        }
        _streamQueue = std::max<qint64>(0, _sink->bufferSize() - _sink->bytesFree());
    }

    // What the server still holds of ours. The server's own answer (its free room) comes late
    // when it is busy; the time since each write is exact, as the server plays at its clock's
    // rate and catches up after a stall.
    qint64 inServer() const { return std::max<qint64>(0, (_playsUntilUs.load() - nowUs()) * kBytesPerMs / 1000); }
    // Of that, what still waits in the stream's queue, not yet taken by the device: what counts
    // toward the lag. Its own answer is late at times, and then too large.
    qint64 waitingInServer() const { return std::min(_streamQueue.load(), inServer()); }

private:
    static qint64 nowUs()
    {
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }

    void wrote(qint64 bytes)
    {
        if (bytes > 0)
            _playsUntilUs = std::max(_playsUntilUs.load(), nowUs()) + bytes * 1000 / kBytesPerMs;
    }

    PcmPlaybackQueue& _queue;
    std::unique_ptr<QAudioSink> _sink;
    QIODevice* _input = nullptr;  // the sink's, while it is open
    QTimer _tick{this};
    QByteArray _chunk;            // read from the queue, not yet taken by the server
    std::atomic<qint64> _playsUntilUs{0};  // when what was written has played, on the steady clock
    std::atomic<qint64> _streamQueue{0};   // the server's answer at the last feed
};

}  // namespace

struct PcmAudioOutput::Backend {
    PcmPlaybackQueue queue{kQueueBytes};
    QThread thread;
    std::unique_ptr<SinkFeeder> feeder;  // lives on the thread; reads the queue
    bool open = false;
    double volume = 1.0;

    Backend()
    {
        thread.setObjectName(QStringLiteral("qel-audio-out"));
        feeder = std::make_unique<SinkFeeder>(queue);
        feeder->moveToThread(&thread);
        // A push wakes the thread at once instead of at its next tick.
        QObject::connect(&queue, &QIODevice::readyRead, feeder.get(), &SinkFeeder::feed, Qt::QueuedConnection);
    }

    ~Backend()
    {
        thread.quit();
        thread.wait();
    }

    // Runs `step` on the thread and waits for it: opening and closing a stream is a short exchange
    // with the sound server, as it was on the event loop.
    template<typename Step>
    void onThread(Step step)
    {
        if (!thread.isRunning()) {
            thread.start();
            QMetaObject::invokeMethod(feeder.get(), [] { askForAudioPriority(); }, Qt::QueuedConnection);
        }
        QMetaObject::invokeMethod(feeder.get(), step, Qt::BlockingQueuedConnection);
    }
};

PcmAudioOutput::PcmAudioOutput() : _backend(std::make_unique<Backend>()) {}

PcmAudioOutput::~PcmAudioOutput()
{
    close();
}

bool PcmAudioOutput::open()
{
    if (_backend->open)
        return true;
    // Looked up here, so that the media back end is made on the main thread.
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    if (device.isNull()) {
        diagnostic(QStringLiteral("open error: no audio output device"));
        return false;
    }
    SinkFeeder* feeder = _backend->feeder.get();
    const double volume = _backend->volume;
    bool opened = false;
    _backend->onThread([feeder, device, volume, &opened] { opened = feeder->open(device, volume); });
    _backend->open = opened;
    return opened;
}

void PcmAudioOutput::writePcm(const QByteArray& pcm)
{
    if (!_backend->open || pcm.isEmpty())
        return;
    _backend->queue.push(pcm);
}

void PcmAudioOutput::writeLivePcm(const QByteArray& pcm)
{
    if (!_backend->open || pcm.isEmpty())
        return;
    _backend->queue.push(pcm);
    // What waits in the server already counts toward the lag.
    _backend->queue.trimTo(kLiveLagMs * kBytesPerMs - _backend->feeder->waitingInServer());
}

void PcmAudioOutput::reset()
{
    if (!_backend->open)
        return;
    // A new stream drops what the server holds of the old one as well.
    close();
    open();
}

void PcmAudioOutput::close()
{
    if (!_backend->open)
        return;
    SinkFeeder* feeder = _backend->feeder.get();
    _backend->onThread([feeder] { feeder->close(); });
    _backend->open = false;
    _backend->queue.clear();
}

void PcmAudioOutput::setVolume(double volume)
{
    _backend->volume = std::isnan(volume) ? 0.0 : std::clamp(volume, 0.0, 1.0);
    if (!_backend->open)
        return;
    SinkFeeder* feeder = _backend->feeder.get();
    QMetaObject::invokeMethod(feeder, [feeder, volume = _backend->volume] { feeder->setVolume(volume); });
}

bool PcmAudioOutput::isOpen() const
{
    return _backend->open;
}

double PcmAudioOutput::volume() const
{
    return _backend->volume;
}

qint64 PcmAudioOutput::queuedBytes() const
{
    if (!_backend->open)
        return 0;
    return _backend->queue.bytesAvailable() + _backend->feeder->inServer();
}

}  // namespace qel
