#include "embedded_tags.h"

namespace qel::tags {

namespace {

using std::chrono::milliseconds;

constexpr qint64 kProbeBytes = 16 * 1024;

// Layer III bit rates in kbit/s by index; 0 and 15 are not bit rates.
constexpr int kMpeg1Rates[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
constexpr int kMpeg2Rates[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
constexpr int kMpeg1SampleRates[3] = {44100, 48000, 32000};

// The frame count of a Xing/Info header (after the side information) or a VBRI header (32 bytes
// after the frame header) in the frame whose header starts at `at`, as a length.
std::optional<milliseconds> vbrHeaderDuration(QByteArrayView bytes, qsizetype at)
{
    const auto b1 = std::uint8_t(bytes[at + 1]);
    const auto b2 = std::uint8_t(bytes[at + 2]);
    const auto b3 = std::uint8_t(bytes[at + 3]);
    const int version = (b1 >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    const int rateIndex = (b2 >> 2) & 3;
    if (version == 1 || rateIndex == 3)
        return {};
    const qint64 sampleRate = kMpeg1SampleRates[rateIndex] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    const qint64 samplesPerFrame = version == 3 ? 1152 : 576;
    const bool mono = (b3 >> 6) == 3;
    const qsizetype sideInfo = version == 3 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    const qsizetype crc = (b1 & 1) ? 0 : 2;

    qint64 frames = 0;
    const qsizetype xing = at + 4 + crc + sideInfo;
    const qsizetype vbri = at + 4 + 32;
    if ((hasAt(bytes, xing, "Xing") || hasAt(bytes, xing, "Info")) && bytes.size() >= xing + 12) {
        if (bigEndian32(bytes, xing + 4) & 1)  // frame count present
            frames = bigEndian32(bytes, xing + 8);
    } else if (hasAt(bytes, vbri, "VBRI") && bytes.size() >= vbri + 18) {
        frames = bigEndian32(bytes, vbri + 14);
    }
    if (frames <= 0)
        return {};
    return milliseconds(frames * samplesPerFrame * 1000 / sampleRate);
}

}  // namespace

std::optional<milliseconds> probeMpegDuration(BoundedFile& file, qint64 offset)
{
    if (offset >= file.size())
        return {};
    const QByteArray bytes = file.read(offset, kProbeBytes);
    if (bytes.size() < 4)
        return {};
    const qint64 audioBytes = std::max<qint64>(0, file.size() - offset);
    for (qsizetype i = 0; i < bytes.size() - 3; ++i) {
        const auto b1 = std::uint8_t(bytes[i + 1]);
        if (std::uint8_t(bytes[i]) != 0xFF || (b1 & 0xE0) != 0xE0 || ((b1 >> 1) & 3) != 1)
            continue;
        const int rateIndex = std::uint8_t(bytes[i + 2]) >> 4;
        if (rateIndex < 1 || rateIndex > 14)
            continue;
        if (const auto vbr = vbrHeaderDuration(bytes, i))
            return vbr;
        const qint64 kbps = ((b1 >> 3) & 3) == 3 ? kMpeg1Rates[rateIndex] : kMpeg2Rates[rateIndex];
        const qint64 seconds = audioBytes * 8 / (kbps * 1000);
        if (seconds > 0)
            return milliseconds(seconds * 1000);
    }
    return {};
}

}  // namespace qel::tags
