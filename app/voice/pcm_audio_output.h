#pragma once

#include <QByteArray>

#include <memory>
#include <optional>

namespace qel {

// Plays raw signed 16-bit little-endian mono PCM at 16 kHz on the default audio output: the ring
// tones and the peer's voice. At most 16 writes wait for playback; a write beyond that is dropped,
// never waited for. Nothing here raises; open() reports failure by its result and writes while
// closed do nothing. On Windows it drives the wave-output functions directly, elsewhere Qt's
// audio sink.
class PcmAudioOutput {
public:
    PcmAudioOutput();
    ~PcmAudioOutput();
    PcmAudioOutput(const PcmAudioOutput&) = delete;
    PcmAudioOutput& operator=(const PcmAudioOutput&) = delete;

    bool open();
    void writePcm(const QByteArray& pcm);
    // Drops everything queued (a ring tone that must stop at once); stays open.
    void reset();
    void close();
    // Clamped to 0..1; kept while closed and applied at the next open.
    void setVolume(double volume);

    bool isOpen() const;
    double volume() const;
    // What was written and has not been played yet, as far as the device tells; 0 when closed.
    qint64 queuedBytes() const;

    // A ring-tone burst: `durationMs` of a sine at `freqHz` (mixed at equal weight with
    // `secondFreqHz`), `amplitude` of full scale, 15 ms fades at both ends.
    static QByteArray generateTonePcm(int durationMs, double amplitude, double freqHz,
                                      std::optional<double> secondFreqHz = std::nullopt);

private:
    struct Backend;
    std::unique_ptr<Backend> _d;
};

}  // namespace qel
