#include "voice/voice_pipeline.h"

#include "crypto/crypto_error.h"
#include "base/log_service.h"
#include "voice/pcm_audio_output.h"

namespace qel {

namespace {

const QString kPipelineTag = QStringLiteral("CallAudio");
constexpr auto kAudioErrorInterval = std::chrono::seconds(5);
// Frames come about every 100 ms; on a busy machine several come late in a row, and the device
// takes its share ahead of time. Once the output has run dry, it gets this much silence ahead of
// the next frame, so that late frames play on instead of breaking off: what the lag bound of the
// output leaves beside one frame. Only then: silence put behind the last few milliseconds still
// playing would itself be a break.
constexpr qsizetype kPlayoutCushionBytes = kVoiceSampleRate * 2 * 100 / 1000;  // 100 ms

QString formatText(const PcmFormatCandidate& f)
{
    return QStringLiteral("%1Hz/%2ch").arg(f.sampleRate).arg(f.channels);
}

QString dropReason(VoiceCipher::Result r)
{
    switch (r) {
    case VoiceCipher::Result::malformed: return QStringLiteral("malformed frame");
    case VoiceCipher::Result::replayed: return QStringLiteral("replayed frame");
    case VoiceCipher::Result::reflected: return QStringLiteral("own frame sent back");
    case VoiceCipher::Result::forged: return QStringLiteral("authentication failed");
    default: return {};
    }
}

}  // namespace

CallVoicePipeline::CallVoicePipeline(PcmAudioOutput& output, QObject* parent) : QObject(parent), _output(output) {}

CallVoicePipeline::~CallVoicePipeline()
{
    stop();
}

void CallVoicePipeline::start(CallVoiceParams params, int formatStartIndex)
{
    stop();
    _running = true;
    _callId = std::move(params.callId);
    _cipher = std::make_unique<VoiceCipher>(params.mediaKey);
    _input = std::move(params.input);
    _muted = params.muted;
    _speakerOn = params.speakerOn;
    _counters = {};
    _framesDroppedBefore = 0;
    setWarning({});
    dropCapturedSpeech();
    // A ring tone still queued must not run into the voice.
    _output.reset();
    _output.open();
    applyVolume();
    openMic(formatStartIndex);
}

void CallVoicePipeline::stop()
{
    if (!_running)
        return;
    _running = false;
    ++_session;
    closeMic();
    dropCapturedSpeech();
    _counters.received = _cipher->drops();
    _cipher.reset();  // wipes the key and the nonces
    _callId.clear();
    setWarning({});
    _output.close();
}

void CallVoicePipeline::openMic(int formatStartIndex)
{
    closeMic();
    ++_session;
    std::unique_ptr<MicStream> mic;
    try {
        const auto device = resolveSelectedInputDevice(_input, listInputDevices);
        mic = MicStream::openWithFallback(device, formatStartIndex);
    } catch (const MicOpenError& e) {
        setWarning(QStringLiteral("Микрофон недоступен: ") + e.message());
        Log::warn(kPipelineTag, QStringLiteral("Failed to start mic stream: ") + e.message());
        return;
    }
    _mic = std::move(mic);
    const PcmFormatCandidate format = _mic->format();
    _sendQueue.emplace(format.channels, format.sampleRate);
    _sendQueue->setMuted(_muted);
    _gotAudioChunk = false;
    connect(_mic.get(), &MicStream::chunkCaptured, this, &CallVoicePipeline::onChunk);
    connect(_mic.get(), &MicStream::streamError, this, &CallVoicePipeline::onStreamError);
    connect(_mic.get(), &MicStream::streamEnded, this, &CallVoicePipeline::onStreamEnded);
    Log::call(kPipelineTag, QStringLiteral("Voice pipeline started (device=%1, %2, E2EE=%3)")
                                          .arg(_mic->deviceLabel(), formatText(format),
                                               hasVoiceKey() ? QStringLiteral("true") : QStringLiteral("false")));
}

void CallVoicePipeline::closeMic()
{
    if (!_mic)
        return;
    _mic->disconnect(this);
    _mic->stop();
    // The stream may be the sender of the signal being handled right now.
    _mic.release()->deleteLater();
    if (_sendQueue)
        _framesDroppedBefore += _sendQueue->framesDropped();
    _sendQueue.reset();
}

void CallVoicePipeline::onChunk(const QByteArray& bytes)
{
    if (!_running || bytes.isEmpty() || !_sendQueue)
        return;
    _gotAudioChunk = true;
    const int cutBefore = _sendQueue->framesCut();
    if (const std::optional<double> level = _sendQueue->addCaptured(bytes))
        setInputLevel(*level);
    if (_sendQueue->framesCut() == cutBefore)
        return;
    if (cutBefore == 0) {
        Log::call(kPipelineTag, QStringLiteral("First outgoing frame (%1B, src=%2, device=%3)")
                                              .arg(kVoiceFrameBytes)
                                              .arg(formatText(_mic->format()), _mic->deviceLabel()));
    }
    postDrain();
}

void CallVoicePipeline::onStreamError(const QString& error)
{
    Log::warn(kPipelineTag, QStringLiteral("Mic stream error: ") + error);
    if (_running)
        setWarning(QStringLiteral("Ошибка микрофона — проверьте устройство в Настройках"));
}

void CallVoicePipeline::onStreamEnded()
{
    if (!_running || !_mic)
        return;
    Log::warn(kPipelineTag, QStringLiteral("Mic stream ended unexpectedly (gotAudioChunk=%1, fmt=%2)")
                                          .arg(_gotAudioChunk ? QStringLiteral("true") : QStringLiteral("false"),
                                               formatText(_mic->format())));
    if (_gotAudioChunk || _mic->isLastFormat()) {
        setWarning(QStringLiteral("Запись с микрофона остановлена — выберите другой микрофон в Настройках"));
        return;
    }
    // A device that accepts a format and ends the stream at once: try the next format.
    const int next = _mic->formatIndex() + 1;
    const quint64 session = _session;
    QMetaObject::invokeMethod(
        this,
        [this, session, next] {
            if (_running && session == _session)
                openMic(next);
        },
        Qt::QueuedConnection);
}

void CallVoicePipeline::reloadInput(const VoiceInputChoice& input)
{
    if (!_running)
        return;
    _input = input;
    setWarning({});
    dropCapturedSpeech();
    openMic(0);
}

void CallVoicePipeline::setMuted(bool muted)
{
    // What the capture still holds from the muted time is not to be sent: a busy event loop can
    // leave a second of it there.
    if (_muted && !muted && _mic)
        _mic->dropBuffered();
    _muted = muted;
    if (_sendQueue)
        _sendQueue->setMuted(muted);
    if (muted)
        setInputLevel(0.0);
}

void CallVoicePipeline::setSpeakerOn(bool on)
{
    _speakerOn = on;
    if (_running)
        applyVolume();
}

void CallVoicePipeline::applyVolume()
{
    _output.setVolume(_speakerOn ? 1.0 : kSpeakerOffVolume);
}

void CallVoicePipeline::dropCapturedSpeech()
{
    if (_sendQueue)
        _sendQueue->clear();
    setInputLevel(0.0);
}

void CallVoicePipeline::postDrain()
{
    if (_drainPosted)
        return;
    _drainPosted = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            _drainPosted = false;
            drain();
        },
        Qt::QueuedConnection);
}

void CallVoicePipeline::drain()
{
    const quint64 session = _session;
    while (_running && _sendQueue) {
        const std::optional<QByteArray> frame = _sendQueue->takeFrame();
        if (!frame)
            return;
        std::optional<QString> extra;
        try {
            extra = _cipher->seal(*frame);
        } catch (const CryptoError& e) {
            logAudioError(QStringLiteral("Outgoing audio send error: ") + e.message());
            continue;
        }
        if (!extra)
            continue;  // no voice key: nothing leaves this client
        ++_counters.framesSent;
        Q_EMIT audioFrameReady(_callId, *extra);
        if (session != _session)
            return;  // a receiver of the signal stopped or restarted the call
    }
}

void CallVoicePipeline::receiveAudio(const QString& callId, const QString& extra)
{
    if (!_running || callId != _callId) {
        ++_counters.otherCallFrames;
        return;
    }
    QByteArray pcm;
    const VoiceCipher::Result result = _cipher->open(extra, pcm);
    if (result == VoiceCipher::Result::played) {
        if (!_output.isOpen())
            _output.open();
        if (_output.queuedBytes() == 0) {
            static const QByteArray cushion(kPlayoutCushionBytes, '\0');
            _output.writePcm(cushion);
            ++_counters.playoutRestarts;
        }
        _output.writeLivePcm(pcm);
        ++_counters.framesPlayed;
        return;
    }
    if (const QString reason = dropReason(result); !reason.isEmpty())
        logAudioError(QStringLiteral("Incoming audio decrypt/play error: ") + reason);
}

void CallVoicePipeline::logAudioError(const QString& message)
{
    // At ten frames a second a broken link would flood the log.
    const auto now = std::chrono::steady_clock::now();
    if (_lastAudioErrorAt && now - *_lastAudioErrorAt < kAudioErrorInterval)
        return;
    _lastAudioErrorAt = now;
    Log::warn(kPipelineTag, message);
}

std::optional<PcmFormatCandidate> CallVoicePipeline::captureFormat() const
{
    if (!_mic)
        return std::nullopt;
    return _mic->format();
}

CallVoicePipeline::Counters CallVoicePipeline::counters() const
{
    Counters c = _counters;
    c.framesDroppedFull = _framesDroppedBefore + (_sendQueue ? _sendQueue->framesDropped() : 0);
    if (_cipher)
        c.received = _cipher->drops();
    return c;
}

void CallVoicePipeline::setWarning(const QString& warning)
{
    if (warning == _audioWarning)
        return;
    _audioWarning = warning;
    Q_EMIT audioWarningChanged(warning);
}

void CallVoicePipeline::setInputLevel(double level)
{
    if (level == _inputLevel)
        return;
    _inputLevel = level;
    Q_EMIT inputLevelChanged(level);
}

}  // namespace qel
