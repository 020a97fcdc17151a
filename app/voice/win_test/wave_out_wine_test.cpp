// Plays through the real wave-output functions of Windows (winmm, looked up at run time) and
// checks that the device takes 16 buffers, refuses a 17th, plays them at the real rate and
// hands everything back on reset and close. Prints "exit: code=0 failures=0" on success.
//
// The host's cross build makes it (host/CMakeLists.txt) and the test "wave_out_under_wine" runs it
// under Wine against a private sound server, whose recording must hold the tone played.
// With --hold-ms N it then plays a 425 Hz tone for N ms at full volume.

#include "voice/tone_pcm.h"
#include "voice/wave_out.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

using namespace qel;
using namespace std::chrono;

namespace {

int failures = 0;

void check(bool ok, const char* what)
{
    std::printf("%s: %s\n", ok ? "ok" : "FAIL", what);
    std::fflush(stdout);
    if (!ok)
        ++failures;
}

std::vector<char> tone(int ms, double freq)
{
    std::vector<char> pcm(toneSampleCount(ms) * 2);
    writeTonePcm(pcm.data(), ms, 0.3, freq);
    return pcm;
}

// Waits until no buffer is queued, at most `limit`.
void waitForPlayback(waveout::WaveOutPlayer& player, milliseconds limit)
{
    const auto start = steady_clock::now();
    while (player.busyBuffers() > 0 && steady_clock::now() - start < limit)
        std::this_thread::sleep_for(milliseconds(5));
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    int holdMs = 0;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::wcscmp(argv[i], L"--hold-ms") == 0)
            holdMs = int(std::wcstol(argv[i + 1], nullptr, 10));
    }

    waveout::WaveOutPlayer player(&waveout::bindWinmmWaveOut);
    check(!player.write("xx", 2), "a write before open is dropped");
    check(player.open(), "open on the preferred device");
    check(player.open(), "a second open reports open");
    player.setVolume(0.5);

    const std::vector<char> frame = tone(100, 425.0);
    bool all = true;
    const auto queuedAt = steady_clock::now();
    for (int i = 0; i < waveout::kSlotCount; ++i)
        all = player.write(frame.data(), frame.size()) && all;
    check(all, "16 buffers of 100 ms are queued");
    check(!player.write(frame.data(), frame.size()), "a 17th buffer is dropped");
    waitForPlayback(player, milliseconds(5000));
    const auto took = duration_cast<milliseconds>(steady_clock::now() - queuedAt);
    std::printf("16 x 100 ms played in %lld ms\n", static_cast<long long>(took.count()));
    check(took >= milliseconds(1300) && took <= milliseconds(3200), "the device plays at the real rate");
    check(player.write(frame.data(), frame.size()), "a finished buffer is used again");

    for (int i = 0; i < 8; ++i)
        player.write(frame.data(), frame.size());
    player.reset();
    check(player.busyBuffers() == 0, "reset hands every buffer back");
    check(player.write(frame.data(), frame.size()), "writes go on after a reset");

    player.close();
    check(!player.isOpen() && !player.write(frame.data(), frame.size()), "a write after close is dropped");
    check(player.open(), "the output opens again after a close");

    if (holdMs > 0) {
        const std::vector<char> ring = tone(holdMs, 425.0);
        player.setVolume(1.0);
        check(player.write(ring.data(), ring.size()), "hold tone queued");
        waitForPlayback(player, milliseconds(holdMs + 3000));
    }
    player.close();

    std::printf("exit: code=%d failures=%d\n", failures ? 1 : 0, failures);
    std::fflush(stdout);
    return failures ? 1 : 0;
}
