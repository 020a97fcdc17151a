#pragma once

#include <QByteArray>

#include <memory>
#include <optional>

namespace qel {

// Plays raw signed 16-bit little-endian mono PCM at 16 kHz on the default audio output: the ring
// tones and the peer's voice. Writes are never waited for: elsewhere than on Windows at most a
// second waits (the oldest audio goes first), and live audio keeps at most `kLiveLagMs` waiting;
// on Windows at most 16 writes wait and a write beyond that is dropped. Nothing here raises;
// open() reports failure by its result and writes while closed do nothing. On Windows it drives
// the wave-output functions directly, elsewhere Qt's audio sink on a thread of its own, which
// hands the sound server what was written as soon as it has room: a busy event loop does not
// starve the output.
class PcmAudioOutput {
public:
    PcmAudioOutput();
    ~PcmAudioOutput();
    PcmAudioOutput(const PcmAudioOutput&) = delete;
    PcmAudioOutput& operator=(const PcmAudioOutput&) = delete;

    // What live audio may wait before the oldest of it is dropped: a call that fell behind (a
    // stalled device, a burst of late frames) catches up instead of staying late.
    static constexpr int kLiveLagMs = 200;

    bool open();
    void writePcm(const QByteArray& pcm);
    void writeLivePcm(const QByteArray& pcm);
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
    std::unique_ptr<Backend> _backend;
};

}  // namespace qel
