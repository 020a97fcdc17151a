/*
 * Brings captured 16-bit PCM of other rates and channel counts to 16 kHz mono, lists the capture
 * formats to try and measures the peak of a buffer. convert() joins a chunk to the bytes left from
 * the one before, hands the whole frames to convertFrames() and keeps the rest. Position and last
 * input sample live on in _phase and _last, so chunks must come in stream order, with reset()
 * between two streams.
 */
#include "voice/pcm_convert.h"

#include <QSet>
#include <QtEndian>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace qel {

namespace {

constexpr std::int64_t kOutRate = 16000;

// Division rounded to the nearest integer, halves away from zero.
std::int64_t roundDiv(std::int64_t num, std::int64_t den)
{
    return num >= 0 ? (num + den / 2) / den : -((-num + den / 2) / den);
}

// Largest k with k * den <= num.
std::int64_t floorDiv(std::int64_t num, std::int64_t den)
{
    // C++ division truncates, so -8000 / 16000 gives 0; the correction makes it -1, the index that
    // stands for the sample kept from the previous chunk.
    const std::int64_t q = num / den;
    return (num % den != 0 && num < 0) ? q - 1 : q;
}

std::int32_t sampleAt(const char* p)
{
    return qFromLittleEndian<qint16>(p);
}

void putSample(char*& out, std::int32_t v)
{
    qToLittleEndian<qint16>(qint16(v), out);
    out += 2;
}

}  // namespace

QList<PcmFormatCandidate> buildCaptureFormatCandidates(const std::optional<CaptureDevice>& device)
{
    QList<PcmFormatCandidate> list{{16000, 1}};
    QList<int> rates;
    if (device)
        rates = device->sampleRates;
    // With a device reporting 44100 and 48000 the list becomes 16000/1, 44100/1, 44100/2, 48000/1,
    // 48000/2, 16000/2: repeated rates are skipped, and 16000/1 is already at the front.
    rates << 48000 << 44100 << 16000;
    QSet<int> seenRates;
    for (int rate : std::as_const(rates)) {
        if (rate < 1 || seenRates.contains(rate))
            continue;
        seenRates.insert(rate);
        for (int channels : {1, 2}) {
            const PcmFormatCandidate c{rate, channels};
            if (!list.contains(c))
                list << c;
        }
    }
    return list;
}

Pcm16kMonoConverter::Pcm16kMonoConverter(int channels, int sampleRate)
    : _channels(channels), _rate(sampleRate), _frameBytes(channels > 0 ? channels * 2 : 0)
{
}

// Leftover bytes must go too: joined to a new stream they would shift its frame boundaries.
void Pcm16kMonoConverter::reset()
{
    _partial.clear();
    _phase = 0;
    _last = 0;
}

std::int32_t Pcm16kMonoConverter::frameValue(const char* frame) const
{
    if (_channels == 1)
        return sampleAt(frame);
    std::int32_t sum = 0;
    for (int c = 0; c < _channels; ++c)
        sum += sampleAt(frame + 2 * c);
    // C++ division truncates toward zero, as wanted; the mean of int16 values stays in range.
    return sum / _channels;
}

void Pcm16kMonoConverter::convertFrames(const char* data, qsizetype n, QByteArray& out)
{
    if (n <= 0)
        return;
    if (_rate == kOutRate) {
        const qsizetype start = out.size();
        out.resize(start + n * 2);
        if (_channels == 1) {
            std::memcpy(out.data() + start, data, size_t(n * 2));
        } else {
            char* o = out.data() + start;
            for (qsizetype i = 0; i < n; ++i)
                putSample(o, frameValue(data + i * _frameBytes));
        }
        return;
    }
    // Index -1 is the last sample of the previous chunk. The loop below leaves _phase above -16000
    // after rebasing, so no older sample is needed.
    auto value = [&](std::int64_t k) { return k < 0 ? _last : frameValue(data + k * _frameBytes); };
    // At most this many outputs fit before the chunk runs out.
    const std::int64_t room = (std::int64_t(n) * kOutRate - _phase) / _rate + 2;
    // putSample() does not check bounds, so the buffer is sized for the upper bound first and cut
    // to the written length after the loop.
    const qsizetype start = out.size();
    out.resize(start + qsizetype(std::max<std::int64_t>(room, 0)) * 2);
    char* o = out.data() + start;
    for (;;) {
        const std::int64_t k = floorDiv(_phase, kOutRate);
        const std::int64_t frac = _phase - k * kOutRate;
        // An output between two samples needs both, so it waits when the second is in the next
        // chunk; one exactly on the last sample is still written.
        if (k >= n || (frac != 0 && k + 1 >= n))
            break;
        const std::int32_t a = value(k);
        std::int32_t v = a;
        if (frac != 0) {
            const std::int32_t b = value(k + 1);
            // With a = 100, b = 200 and frac = 4000 this is (1600000 + 400000) / 16000 = 125.
            v = std::int32_t(roundDiv(std::int64_t(a) * kOutRate + std::int64_t(b - a) * frac, kOutRate));
        }
        putSample(o, v);
        _phase += _rate;
    }
    out.resize(o - out.constData());
    // Makes the position relative to the next chunk. At 48 kHz, 4 frames yield samples 0 and 3 and
    // leave 96000 - 64000 = 32000, which is index 2 of the next chunk.
    _phase -= std::int64_t(n) * kOutRate;
    _last = value(n - 1);
}

void Pcm16kMonoConverter::convert(QByteArrayView chunk, QByteArray& out)
{
    if (!isValid() || chunk.isEmpty())
        return;
    if (_partial.isEmpty() && chunk.size() % _frameBytes == 0) {
        convertFrames(chunk.data(), chunk.size() / _frameBytes, out);
        return;
    }
    _partial.append(chunk.data(), chunk.size());
    // A 6-byte stereo chunk gives one frame and leaves 2 bytes; a chunk too short for a frame
    // gives 0 and everything stays.
    const qsizetype frames = _partial.size() / _frameBytes;
    convertFrames(_partial.constData(), frames, out);
    _partial.remove(0, frames * _frameBytes);
}

QByteArray Pcm16kMonoConverter::convert(QByteArrayView chunk)
{
    QByteArray out;
    convert(chunk, out);
    return out;
}

QByteArray normalizePcm16To16kMono(QByteArrayView bytes, int channels, int sampleRate)
{
    return Pcm16kMonoConverter(channels, sampleRate).convert(bytes);
}

double computePcm16PeakLevel(QByteArrayView bytes)
{
    // An odd byte at the end is ignored.
    const qsizetype n = bytes.size() / 2;
    if (n == 0)
        return 0.0;
    std::int32_t peak = 0;
    for (qsizetype i = 0; i < n; ++i)
        peak = std::max(peak, std::abs(sampleAt(bytes.data() + 2 * i)));
    return std::clamp(peak / 32768.0, 0.0, 1.0);
}

}  // namespace qel
