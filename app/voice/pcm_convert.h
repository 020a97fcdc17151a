#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHashFunctions>
#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace qel {

// A capture format: sample rate in Hz and channel count, 16-bit samples.
struct PcmFormatCandidate {
    int sampleRate = 0;
    int channels = 0;
    friend bool operator==(const PcmFormatCandidate&, const PcmFormatCandidate&) = default;
};

inline size_t qHash(const PcmFormatCandidate& f, size_t seed = 0) noexcept
{
    return qHashMulti(seed, f.sampleRate, f.channels);
}

// A capture device as the audio system lists it.
struct CaptureDevice {
    QString id;
    QString label{};
    QString kind = QStringLiteral("audioinput");
    QList<int> sampleRates{};  // the rates the device reports, in its order
};

// The formats to try, in order: 16 kHz mono first, then the device's own rates, 48 kHz and
// 44.1 kHz, each mono before stereo.
QList<PcmFormatCandidate> buildCaptureFormatCandidates(const std::optional<CaptureDevice>& device);

// Turns a stream of interleaved signed 16-bit little-endian chunks of any size into 16 kHz mono.
// Channels are averaged (truncated toward zero); other rates are resampled by linear
// interpolation at the exact positions i * rate / 16000 of the whole stream, kept as an integer
// phase across chunks, so the output rate is exact however the input is cut: N input samples
// always give floor((N - 1) * 16000 / rate) + 1 output samples, and the same values.
class Pcm16kMonoConverter {
public:
    Pcm16kMonoConverter(int channels, int sampleRate);

    bool isValid() const { return _channels > 0 && _rate > 0; }
    int channels() const { return _channels; }
    int sampleRate() const { return _rate; }

    // Appends the output this chunk completes to `out`. A partial sample frame at the end waits for
    // the next chunk; so does the last input sample while the next output lies beyond it.
    void convert(QByteArrayView chunk, QByteArray& out);
    QByteArray convert(QByteArrayView chunk);

    // Forgets everything held back (mute, or a new stream).
    void reset();

private:
    void convertFrames(const char* data, qsizetype frames, QByteArray& out);
    std::int32_t frameValue(const char* frame) const;

    int _channels;
    int _rate;
    int _frameBytes;
    QByteArray _partial;        // bytes of an incomplete sample frame
    std::int64_t _phase = 0;    // next output position after the last consumed input sample, in 1/16000 samples
    std::int32_t _last = 0;     // the last consumed input sample
};

// One chunk on its own; the same as a fresh converter fed once.
QByteArray normalizePcm16To16kMono(QByteArrayView bytes, int channels, int sampleRate);

// The largest absolute sample divided by 32768, 0..1; 0 without a whole sample.
double computePcm16PeakLevel(QByteArrayView bytes);

}  // namespace qel
