#pragma once

// Ring-tone synthesis, plain C++ so that the native wave-output test can use it too.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace qel {

// Samples of a burst of `durationMs` at 16 kHz (rounded toward zero); none for a negative duration.
std::size_t toneSampleCount(int durationMs);

// Writes toneSampleCount(durationMs) signed 16-bit little-endian samples to `out`: a sine of
// `freqHz` (mixed at equal weight with `secondFreqHz` when given) at `amplitude` of full scale,
// faded in and out over 15 ms.
void writeTonePcm(char* out, int durationMs, double amplitude, double freqHz,
                  std::optional<double> secondFreqHz = std::nullopt);

}  // namespace qel
