/*
 * Synthesises a faded burst of one or two sines into a buffer supplied by the caller, who must
 * provide two bytes for each sample that toneSampleCount() reports for the same duration.
 */
#include "voice/tone_pcm.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qel {

namespace {
constexpr int kRate = 16000;
constexpr int kFade = 240;  // 15 ms
}  // namespace

std::size_t toneSampleCount(int durationMs)
{
    // The product is taken in 64 bits because it would overflow an int from 134218 ms on.
    return durationMs > 0 ? std::size_t(std::int64_t(durationMs) * kRate / 1000) : 0;
}

void writeTonePcm(char* out, int durationMs, double amplitude, double freqHz, std::optional<double> secondFreqHz)
{
    const auto n = std::int64_t(toneSampleCount(durationMs));
    constexpr double twoPi = 2.0 * std::numbers::pi;
    for (std::int64_t i = 0; i < n; ++i) {
        const double t = double(i) / kRate;
        double s = std::sin(twoPi * freqHz * t);
        if (secondFreqHz)
            s = (s + std::sin(twoPi * *secondFreqHz * t)) * 0.5;
        double envelope = 1.0;
        // In a burst of 480 samples or more the first is scaled by 0 and the last by 1/240, which
        // avoids clicks.
        if (i < kFade)
            envelope = double(i) / kFade;
        else if (i > n - kFade)
            envelope = double(n - i) / kFade;
        // std::round takes halves away from zero.
        const auto v = std::int32_t(std::clamp(std::round(s * amplitude * envelope * 32767.0), -32768.0, 32767.0));
        const auto u = std::uint16_t(std::int16_t(v));
        out[2 * i] = char(u & 0xff);
        out[2 * i + 1] = char(u >> 8);
    }
}

}  // namespace qel
