// CPU of one call's voice per second of speech: capture conversion to 16 kHz mono and framing,
// encryption of the 10 frames, their decryption on the other side and their preparation for the
// output. One iteration is one second of speech, so the time per iteration in microseconds divided
// by 10 000 is the share of one core in percent (under 1 % means under 10 000 us); "x_realtime"
// says how many calls one core could carry.

#include "crypto/primitives.h"
#include "voice/pcm_playback_queue.h"
#include "voice/voice_frame.h"
#include "voice/voice_send_queue.h"
#include "voice/wave_out.h"

#include <QByteArray>
#include <QtEndian>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <vector>

using namespace qel;

namespace {

// One second of a 20 ms-chunked capture stream in the given format.
std::vector<QByteArray> captureSecond(int rate, int channels)
{
    const int framesPerChunk = rate / 50;
    std::vector<QByteArray> chunks;
    for (int c = 0; c < 50; ++c) {
        QByteArray chunk(framesPerChunk * channels * 2, Qt::Uninitialized);
        for (int i = 0; i < framesPerChunk; ++i) {
            const double t = double(c * framesPerChunk + i) / rate;
            const auto v = qint16(std::lround(9000.0 * std::sin(2 * std::numbers::pi * 220.0 * t)));
            for (int ch = 0; ch < channels; ++ch)
                qToLittleEndian<qint16>(v, chunk.data() + (i * channels + ch) * 2);
        }
        chunks.push_back(chunk);
    }
    return chunks;
}

void reportRealtimeFactor(benchmark::State& st)
{
    st.counters["x_realtime"] = benchmark::Counter(double(st.iterations()), benchmark::Counter::kIsRate);
}

// Capture side and receiving side of one call, as the pipeline runs them.
void BM_CallVoicePerSecond(benchmark::State& st)
{
    const int rate = int(st.range(0));
    const int channels = int(st.range(1));
    const std::vector<QByteArray> second = captureSecond(rate, channels);
    const QByteArray key = randomBytes(32);
    VoiceSendQueue sendQueue(channels, rate);
    VoiceCipher sender(key);
    VoiceCipher receiver(key);
    PcmPlaybackQueue playback(16000 * 2);
    std::vector<char> sink(3200);
    QByteArray pcm;
    int played = 0;
    for (auto _ : st) {
        for (const QByteArray& chunk : second) {
            benchmark::DoNotOptimize(sendQueue.addCaptured(chunk));
            while (const auto frame = sendQueue.takeFrame()) {
                const std::optional<QString> extra = sender.seal(*frame);
                if (receiver.open(*extra, pcm) == VoiceCipher::Result::played) {
                    playback.push(pcm);
                    playback.read(sink.data(), qint64(sink.size()));  // what the audio sink pulls
                    ++played;
                }
            }
        }
    }
    if (played != 10 * int(st.iterations()))
        st.SkipWithError("frames went missing");
    reportRealtimeFactor(st);
}
BENCHMARK(BM_CallVoicePerSecond)
    ->ArgNames({"rate", "channels"})
    ->Args({48000, 2})
    ->Args({44100, 1})
    ->Args({16000, 1})
    ->Unit(benchmark::kMicrosecond);

// The Windows output path for the same second: ten frames into the wave-output buffers, with a
// device that finishes each buffer at once.
namespace fakewave {
void* heap() { return nullptr; }
void* alloc(void*, std::uint32_t, std::size_t size) { return std::calloc(1, size); }
std::int32_t release(void*, std::uint32_t, void* p) { std::free(p); return 1; }
std::uint32_t open(waveout::WaveHandle* h, std::uint32_t, const waveout::WaveFormat*, std::uintptr_t, std::uintptr_t, std::uint32_t)
{
    *h = reinterpret_cast<waveout::WaveHandle>(std::uintptr_t(1));
    return 0;
}
std::uint32_t prepare(waveout::WaveHandle, waveout::WaveHeader* h, std::uint32_t) { h->flags |= waveout::kHeaderPrepared; return 0; }
std::uint32_t write(waveout::WaveHandle, waveout::WaveHeader* h, std::uint32_t) { h->flags |= waveout::kHeaderDone; return 0; }
std::uint32_t unprepare(waveout::WaveHandle, waveout::WaveHeader* h, std::uint32_t) { h->flags &= ~waveout::kHeaderPrepared; return 0; }
std::uint32_t none(waveout::WaveHandle) { return 0; }
std::uint32_t volume(waveout::WaveHandle, std::uint32_t) { return 0; }
std::string bind(waveout::WaveOutApi& api)
{
    api = {heap, alloc, release, open, prepare, write, unprepare, none, none, volume};
    return {};
}
}  // namespace fakewave

void BM_WaveOutPerSecond(benchmark::State& st)
{
    waveout::WaveOutPlayer player(&fakewave::bind);
    player.open();
    const std::vector<char> frame(3200, 'v');
    for (auto _ : st) {
        for (int i = 0; i < 10; ++i)
            benchmark::DoNotOptimize(player.write(frame.data(), frame.size()));
    }
    reportRealtimeFactor(st);
}
BENCHMARK(BM_WaveOutPerSecond)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
