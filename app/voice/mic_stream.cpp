/*
 * Turns a saved microphone choice into a running capture stream. The choice is matched against the
 * system's inputs, then openWithFallback walks the candidate formats until one starts and hands
 * the live source to a MicStream. From there Qt's readyRead passes chunks on as signals, and each
 * non-empty chunk restarts a watchdog. The `_stopping` flag is shared by the ways a stream can
 * finish: a requested stop() is silent, while a stream that ends by itself announces it once.
 */
#include "voice/mic_stream.h"

#include "base/log_service.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSource>
#include <QMediaDevices>

namespace qel {

namespace {

const QString kDefaultLabelPrefix = QStringLiteral("По умолчанию");
const QString kMicTag = QStringLiteral("CallAudio");

CaptureDevice captureDeviceOf(const QAudioDevice& d)
{
    CaptureDevice device;
    device.id = QString::fromUtf8(d.id());
    device.label = d.description();
    device.kind = captureDeviceKind(device.id);
    // A device without a usable preferred format reports no positive rate, and then none is added
    // to the list.
    if (const int rate = d.preferredFormat().sampleRate(); rate > 0)
        device.sampleRates << rate;
    return device;
}

QAudioDevice audioDeviceFor(const std::optional<CaptureDevice>& device)
{
    if (device) {
        const QByteArray id = device->id.toUtf8();
        for (const QAudioDevice& d : QMediaDevices::audioInputs()) {
            if (d.id() == id)
                return d;
        }
    }
    // Also reached when the given device has been unplugged. The result can be a null device if
    // the system has no input, which openWithFallback checks before using it.
    return QMediaDevices::defaultAudioInput();
}

QString audioErrorText(QAudio::Error e)
{
    switch (e) {
    case QAudio::NoError: return QStringLiteral("ошибок нет");
    case QAudio::OpenError: return QStringLiteral("устройство не удалось открыть");
    case QAudio::IOError: return QStringLiteral("с устройства не удалось прочитать звук");
    case QAudio::UnderrunError: return QStringLiteral("устройство не передаёт звук");
    case QAudio::FatalError: return QStringLiteral("устройство больше недоступно");
    }
    return QStringLiteral("ошибка звука %1").arg(int(e));
}

}  // namespace

QString captureDeviceKind(const QString& systemName)
{
    // The order decides names that match twice: "alsa_input.usb-Headset" is "usb", since that test
    // comes before "headset".
    const QString n = systemName.toLower();
    if (n.contains(QLatin1String("bluez")) || n.contains(QLatin1String("bluetooth")))
        return QStringLiteral("bluetooth");
    if (n.contains(QLatin1String("usb")))
        return QStringLiteral("usb");
    if (n.contains(QLatin1String("headset")) || n.contains(QLatin1String("line")))
        return QStringLiteral("headset");
    // A sound card on the main board.
    if (n.contains(QLatin1String(".pci-")) || n.contains(QLatin1String(".platform-")))
        return QStringLiteral("builtin");
    return QStringLiteral("audioinput");
}

QList<CaptureDevice> listInputDevices()
{
    QList<CaptureDevice> devices;
    for (const QAudioDevice& d : QMediaDevices::audioInputs())
        devices << captureDeviceOf(d);
    return devices;
}

std::optional<CaptureDevice> resolveSelectedInputDevice(const VoiceInputChoice& choice,
                                                       const std::function<QList<CaptureDevice>()>& listDevices)
{
    // A label starting with the default prefix stands for the system default, so it is never
    // searched for among the devices.
    const bool labelNamesDevice = !choice.label.isEmpty() && !choice.label.startsWith(kDefaultLabelPrefix);
    if (choice.id.isEmpty() && !labelNamesDevice)
        return std::nullopt;
    const QList<CaptureDevice> devices = listDevices ? listDevices() : QList<CaptureDevice>{};
    if (devices.isEmpty())
        return std::nullopt;
    // The id wins over the label. The label is the second chance for a device whose id has
    // changed; with several devices of the same label the first is taken.
    if (!choice.id.isEmpty()) {
        for (const CaptureDevice& d : devices) {
            if (d.id == choice.id)
                return d;
        }
    }
    if (labelNamesDevice) {
        for (const CaptureDevice& d : devices) {
            if (d.label == choice.label)
                return d;
        }
        Log::warn(kMicTag, QStringLiteral("Saved mic \"%1\" (%2) not found, falling back to system default")
                                              .arg(choice.label, choice.id));
    }
    return std::nullopt;
}

int walkCaptureFormats(const QList<PcmFormatCandidate>& candidates, int startIndex,
                       const std::function<bool(const PcmFormatCandidate&, QString& error)>& tryFormat)
{
    std::optional<QString> lastError;
    // A negative start counts as 0. A start at or past the end tries nothing, so the throw below
    // carries the general text instead of a refusal.
    for (int i = std::max(startIndex, 0); i < candidates.size(); ++i) {
        QString error;
        if (tryFormat(candidates[i], error))
            return i;
        lastError = error;
    }
    throw MicOpenError(lastError.value_or(QStringLiteral("нет подходящего формата записи")));
}

std::unique_ptr<MicStream> MicStream::openWithFallback(const std::optional<CaptureDevice>& device, int startIndex)
{
    const QList<PcmFormatCandidate> candidates = buildCaptureFormatCandidates(device);
    // Looked up once, so every format is tried on the same device.
    const QAudioDevice audioDevice = audioDeviceFor(device);
    const QString label = device ? device->label : QStringLiteral("default");
    std::unique_ptr<QAudioSource> source;
    QIODevice* io = nullptr;
    const int index = walkCaptureFormats(candidates, startIndex, [&](const PcmFormatCandidate& c, QString& error) {
        QAudioFormat format;
        format.setSampleRate(c.sampleRate);
        format.setChannelCount(c.channels);
        format.setSampleFormat(QAudioFormat::Int16);
        if (audioDevice.isNull())
            error = QStringLiteral("устройство записи не найдено");
        else if (!audioDevice.isFormatSupported(format))
            error = QStringLiteral("устройство не поддерживает формат записи");
        else {
            // The buffer size is in bytes, 2 per sample: 48000 Hz stereo gives 48000 * 2 * 2 / 50
            // = 3840. It has to be set before start() to take effect.
            source = std::make_unique<QAudioSource>(audioDevice, format);
            // 20 ms chunks: short enough for a smooth level meter and little added delay.
            source->setBufferSize(qsizetype(c.sampleRate) * c.channels * 2 / 50);
            io = source->start();
            if (io && source->error() == QAudio::NoError)
                return true;
            error = audioErrorText(source->error());
            // The source owns the device that start() returned, so `io` would dangle once the
            // source is gone.
            source.reset();
            io = nullptr;
        }
        Log::warn(
            kMicTag, QStringLiteral("Mic config %1Hz/%2ch rejected (%3): %4").arg(c.sampleRate).arg(c.channels).arg(label, error));
        return false;
    });
    // Reached only with a started source, as the walk throws when every format is refused.
    return std::unique_ptr<MicStream>(
        new MicStream(std::move(source), io, candidates[index], index, int(candidates.size()), label));
}

MicStream::MicStream(std::unique_ptr<QAudioSource> source, QIODevice* io, PcmFormatCandidate format, int index,
                     int count, QString deviceLabel)
    : _source(std::move(source)),
      _io(io),
      _format(format),
      _formatIndex(index),
      _candidateCount(count),
      _deviceLabel(std::move(deviceLabel))
{
    // A stream the sound server has dropped can stay active without ever delivering again.
    _watchdog.setSingleShot(true);
    _watchdog.setInterval(kSilentStreamLimit);
    connect(&_watchdog, &QTimer::timeout, this, &MicStream::endStream);
    // Started before any audio arrives, so a stream that never delivers a first chunk ends too.
    _watchdog.start();
    connect(_io, &QIODevice::readyRead, this, [this] {
        const QByteArray bytes = _io->readAll();
        // An empty read is no sign of life and leaves the watchdog running.
        if (bytes.isEmpty())
            return;
        _watchdog.start();
        Q_EMIT chunkCaptured(bytes);
    });
    connect(_source.get(), &QAudioSource::stateChanged, this, &MicStream::onStateChanged);
}

MicStream::~MicStream()
{
    stop();
}

void MicStream::dropBuffered()
{
    if (_io && !_stopping)
        _io->readAll();
}

bool MicStream::isRecording() const
{
    // Idle counts as recording: the stream is still open, only without data at the moment.
    return _source && !_stopping
           && (_source->state() == QAudio::ActiveState || _source->state() == QAudio::IdleState);
}

void MicStream::stop()
{
    if (_stopping || !_source)
        return;
    // Set before the source is stopped, because stopping changes its state and onStateChanged
    // would otherwise report an end that was asked for.
    _stopping = true;
    _watchdog.stop();
    _source->stop();
}

void MicStream::endStream()
{
    // The watchdog and a stopped source can both lead here; the first one wins.
    if (_stopping)
        return;
    _stopping = true;
    _watchdog.stop();
    _source->stop();
    Q_EMIT streamEnded();
}

void MicStream::onStateChanged()
{
    if (_stopping)
        return;
    const QAudio::Error error = _source->error();
    // An underrun is not signalled, and an error that persists over several state changes is
    // signalled once.
    if (error != QAudio::NoError && error != QAudio::UnderrunError && int(error) != _reportedError) {
        _reportedError = int(error);
        Q_EMIT streamError(audioErrorText(error));
    }
    // Checked after the error, so a device that fails and stops gives streamError first, then
    // streamEnded.
    if (_source->state() == QAudio::StoppedState)
        endStream();
}

}  // namespace qel
