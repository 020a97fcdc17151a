// Ring tones, the queue the audio sink pulls from, and the wave-output layer over a recording
// stand-in for the Windows functions.

#include "pcm_samples.h"
#include "voice/pcm_audio_output.h"
#include "voice/pcm_playback_queue.h"
#include "voice/wave_out.h"

#include <QTest>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

using namespace qel;
using namespace qel::test;
using namespace qel::waveout;

namespace {

// Plays the device side of the wave-output functions: records every call, keeps the queued
// headers, finishes them when the test says so and tracks every heap block.
struct FakeDevice {
    // Names of the open, reset, close and free calls in the order they came, so that a test can
    // check what happened before what. Writes and volumes go to lists of their own.
    std::vector<std::string> calls;
    std::map<void*, std::size_t> blocks;  // live heap blocks and their sizes
    int allocations = 0;
    // At -1 there is no limit. With 9, nine allocations succeed and the tenth returns null.
    int allocationsLeft = -1;             // >= 0: fail once this many have been made
    std::uint32_t openResult = kNoError, prepareResult = kNoError, writeResult = kNoError;
    std::string bindError;
    int binds = 0;
    WaveFormat format{};
    std::uint32_t openDevice = 0, openFlags = 0;
    // Starts at 1, so that finding 0 later proves that the player really passed 0.
    std::uintptr_t openCallback = 1;
    std::vector<WaveHeader*> queued;
    std::vector<std::uint32_t> volumes;

    // Needs a queued header. Just the flag is set and nobody is told: the player opens the device
    // without a callback and has to find the flag itself.
    void finishOldest()
    {
        queued.front()->flags |= kHeaderDone;
        queued.erase(queued.begin());
    }
};

// The fakes are plain functions with no room for a context argument, so they reach the current
// device through this pointer.
FakeDevice* fake = nullptr;
// An arbitrary value that is compared but never dereferenced.
WaveHandle const kHandle = reinterpret_cast<WaveHandle>(std::uintptr_t(0x5a5a));

void* fakeHeap() { return reinterpret_cast<void*>(std::uintptr_t(0x4eab)); }

void* fakeAlloc(void*, std::uint32_t flags, std::size_t size)
{
    // Memory not asked for as zeroed is refused, so a player that left out the flag would fail to
    // open.
    if (fake->allocationsLeft == 0 || flags != kHeapZeroMemory)
        return nullptr;
    if (fake->allocationsLeft > 0)
        --fake->allocationsLeft;
    ++fake->allocations;
    void* p = std::calloc(1, size);
    fake->blocks[p] = size;
    return p;
}

std::int32_t fakeFree(void*, std::uint32_t, void* p)
{
    // The size tells a header from other blocks and has to be looked up before the entry is
    // erased.
    fake->calls.push_back(fake->blocks[p] == sizeof(WaveHeader) ? "free header" : "free");
    fake->blocks.erase(p);
    std::free(p);
    return 1;
}

std::uint32_t fakeOpen(WaveHandle* h, std::uint32_t device, const WaveFormat* f, std::uintptr_t cb, std::uintptr_t,
                       std::uint32_t flags)
{
    fake->calls.push_back("open");
    // Copied, because the player frees its format block once the device is open.
    fake->format = *f;
    fake->openDevice = device;
    fake->openCallback = cb;
    fake->openFlags = flags;
    // The handle is written on success only, so a failed open leaves the player's cell as it was.
    if (fake->openResult == kNoError)
        *h = kHandle;
    return fake->openResult;
}

std::uint32_t fakePrepare(WaveHandle h, WaveHeader* hdr, std::uint32_t size)
{
    // Checks that the player passes on the handle it got from opening, and 48 bytes as the
    // header's size; anything else gives an error.
    if (h != kHandle || size != 48)
        return 11;
    if (fake->prepareResult == kNoError)
        hdr->flags |= kHeaderPrepared;
    return fake->prepareResult;
}

std::uint32_t fakeWrite(WaveHandle, WaveHeader* hdr, std::uint32_t)
{
    // A failed write doesn't keep the header, so the device never finishes it and the player must
    // take the slot back itself.
    if (fake->writeResult == kNoError)
        fake->queued.push_back(hdr);
    return fake->writeResult;
}

std::uint32_t fakeUnprepare(WaveHandle, WaveHeader* hdr, std::uint32_t)
{
    // Clears one bit and leaves the others, the done flag among them.
    hdr->flags &= ~kHeaderPrepared;
    return kNoError;
}

std::uint32_t fakeReset(WaveHandle)
{
    // Hands back whatever is queued, marked as done, as if it had been played.
    fake->calls.push_back("reset");
    for (WaveHeader* h : fake->queued)
        h->flags |= kHeaderDone;
    fake->queued.clear();
    return kNoError;
}

std::uint32_t fakeClose(WaveHandle)
{
    fake->calls.push_back("close");
    return kNoError;
}

std::uint32_t fakeVolume(WaveHandle, std::uint32_t v)
{
    fake->volumes.push_back(v);
    return kNoError;
}

std::string bindFake(WaveOutApi& api)
{
    // Counted before the possible failure, so failed attempts show up too. The error text is
    // returned, and an empty one means success.
    ++fake->binds;
    if (!fake->bindError.empty())
        return fake->bindError;
    // Filled by position, so the order here must follow that of the fields in WaveOutApi.
    api = WaveOutApi{fakeHeap, fakeAlloc, fakeFree, fakeOpen, fakePrepare, fakeWrite, fakeUnprepare, fakeReset,
                     fakeClose, fakeVolume};
    return {};
}

// 100 ms of sound at 16,000 samples a second with 2 bytes each.
const std::vector<char> kFrame(3200, 'v');

}  // namespace

class TestPcmOutput : public QObject {
    Q_OBJECT

    FakeDevice device;

    // `size` may not exceed the 3200 bytes of kFrame.
    bool writeFrame(WaveOutPlayer& p, std::size_t size = 3200) { return p.write(kFrame.data(), size); }

private Q_SLOTS:
    // Runs before each test and each data row, so no calls, blocks or forced errors carry over.
    void init()
    {
        device = FakeDevice{};
        fake = &device;
    }

    void toneBursts_data()
    {
        QTest::addColumn<int>("ms");
        QTest::addColumn<double>("amplitude");
        QTest::addColumn<double>("freq");
        QTest::addColumn<double>("second");  // 0: a single tone
        // A millisecond is 16 samples or 32 bytes, so 850 ms make 27,200. The peak is the
        // amplitude times 32,767, rounded: 0.14 gives 4587.
        QTest::addColumn<int>("bytes");
        QTest::addColumn<int>("maxPeak");
        QTest::newRow("ringback") << 850 << 0.1 << 425.0 << 0.0 << 27200 << 3277;
        QTest::newRow("incoming") << 260 << 0.14 << 523.25 << 659.25 << 8320 << 4587;
        QTest::newRow("short burst") << 20 << 0.5 << 1000.0 << 0.0 << 640 << 16384;
        QTest::newRow("nothing") << 0 << 0.5 << 1000.0 << 0.0 << 0 << 0;
        QTest::newRow("negative") << -5 << 0.5 << 1000.0 << 0.0 << 0 << 0;
    }

    void toneBursts()
    {
        QFETCH(int, ms);
        QFETCH(double, amplitude);
        QFETCH(double, freq);
        QFETCH(double, second);
        QFETCH(int, bytes);
        QFETCH(int, maxPeak);
        const QByteArray pcm = PcmAudioOutput::generateTonePcm(ms, amplitude, freq,
                                                               second > 0 ? std::optional(second) : std::nullopt);
        QCOMPARE(pcm.size(), bytes);
        // An empty tone is right for a length of zero or less, and the checks below need at least
        // one sample.
        if (bytes == 0)
            return;
        const QList<int> s = samplesOf(pcm);
        QCOMPARE(s.first(), 0);
        int peak = 0;
        for (qsizetype i = 0; i < s.size(); ++i) {
            peak = std::max(peak, std::abs(s[i]));
            // 15 ms fades: no sample louder than its envelope allows (the fade-in decides first).
            const double envelope = i < 240 ? i / 240.0 : std::min(1.0, (s.size() - i) / 240.0);
            // The 1 allows for rounding. In the burst of 320 samples the fades overlap: sample 240
            // is past the fade-in, yet already limited to 80 / 240, a third of full level.
            QVERIFY2(std::abs(s[i]) <= std::lround(amplitude * 32767 * envelope) + 1, qPrintable(QString::number(i)));
        }
        QVERIFY(peak <= maxPeak);
        if (s.size() >= 480 && second == 0)
            QCOMPARE(peak, maxPeak);  // reaches full level between the fades
        // Long single tones only, since a short one has few cycles to measure and two tones have
        // no single pitch.
        if (second == 0 && ms >= 500)
            QVERIFY(qAbs(measuredFrequency(s, 16000) - freq) < 1.0);
    }

    // The queue keeps the newest audio: a push beyond the capacity drops the oldest, in whole
    // samples, and a chunk the sink has only partly read counts with what is left of it.
    void playbackQueueDropsTheOldest()
    {
        // Sixteen chunks of 100 bytes fill this capacity exactly, so nothing is dropped yet.
        PcmPlaybackQueue queue(1600);
        for (int i = 0; i < 16; ++i)
            QVERIFY(queue.push(QByteArray(100, char('a' + i))));
        // An empty push is refused and takes no place in the queue.
        QVERIFY(!queue.push(QByteArray()));
        QCOMPARE(queue.bytesAvailable(), 1600);
        QCOMPARE(queue.droppedBytes(), 0);

        QVERIFY(queue.push(QByteArray(100, 'q')));  // 'a' goes
        QCOMPARE(queue.bytesAvailable(), 1600);
        QCOMPARE(queue.droppedBytes(), 100);
        // A read may cross chunk borders. It takes all of 'b' and half of 'c', leaving 1450 bytes.
        QCOMPARE(queue.read(150), QByteArray(100, 'b') + QByteArray(50, 'c'));

        QVERIFY(queue.push(QByteArray(201, 'r')));  // 51 over: rounded up to 52, half of 'c' and 2 of 'd'
        QCOMPARE(queue.droppedBytes(), 152);
        const QByteArray rest = queue.readAll();
        // 1450 and 201 make 1651, less the 52 dropped.
        QCOMPARE(rest.size(), 1599);
        QVERIFY(rest.startsWith(QByteArray(98, 'd') + QByteArray(100, 'e')));
        QVERIFY(rest.endsWith(QByteArray(100, 'q') + QByteArray(201, 'r')));
        QCOMPARE(queue.pendingChunks(), 0);

        // A chunk larger than the whole queue keeps its end.
        queue.push(QByteArray(1000, 'x') + QByteArray(1000, 'y'));
        // Of 2000 bytes the first 400 are dropped, all from the 'x' part.
        QCOMPARE(queue.readAll(), QByteArray(600, 'x') + QByteArray(1000, 'y'));

        queue.push(QByteArray(300, 'z'));
        queue.trimTo(100);
        QCOMPARE(queue.readAll(), QByteArray(100, 'z'));
        queue.push(QByteArray(10, 'x'));
        queue.clear();
        QCOMPARE(queue.bytesAvailable(), 0);
        QVERIFY(queue.read(10).isEmpty());
    }

    void waveOutOpensThePreferredDeviceOnce()
    {
        WaveOutPlayer player(&bindFake);
        // Before opening, a write is refused and a reset does nothing; neither may reach the
        // device.
        QVERIFY(!writeFrame(player));
        player.reset();
        QVERIFY(device.calls.empty());

        QVERIFY(player.open());
        QVERIFY(player.open());
        // The second open succeeds without opening the device again.
        QCOMPARE(std::count(device.calls.begin(), device.calls.end(), "open"), 1);
        QCOMPARE(device.binds, 1);
        QCOMPARE(device.openDevice, kWaveMapper);
        QCOMPARE(device.openCallback, std::uintptr_t(0));
        QCOMPARE(device.openFlags, 0u);
        const WaveFormat& f = device.format;
        QCOMPARE(std::vector<std::uint32_t>({f.formatTag, f.channels, f.samplesPerSec, f.avgBytesPerSec, f.blockAlign,
                                             f.bitsPerSample, f.extraSize}),
                 std::vector<std::uint32_t>({1, 1, 16000, 32000, 2, 16, 0}));
        // The format and the handle cell are freed; 16 headers of 48 bytes stay.
        QCOMPARE(device.blocks.size(), std::size_t(16));
        for (const auto& [p, size] : device.blocks)
            QCOMPARE(size, std::size_t(48));
        // Opening sets the volume once: 16 bits for each of the two channels, both at full.
        QCOMPARE(device.volumes, std::vector<std::uint32_t>{0xFFFFFFFFu});
    }

    void sixteenBuffersThenDrop()
    {
        WaveOutPlayer player(&bindFake);
        QVERIFY(player.open());
        for (int i = 0; i < kSlotCount; ++i)
            QVERIFY(writeFrame(player));
        // With all sixteen slots at the device, a further write is refused at once instead of
        // waiting.
        QVERIFY(!writeFrame(player));
        QCOMPARE(player.busyBuffers(), 16);

        // The device finishes one buffer: the next write takes exactly that slot, and the
        // buffer it already has is reused.
        WaveHeader* done = device.queued.front();
        device.finishOldest();
        const int allocations = device.allocations;
        // 1600 bytes fit into the 3200 the slot already has, so no memory is allocated. The header
        // must still state the 1600 written, not the capacity.
        QVERIFY(writeFrame(player, 1600));
        QCOMPARE(device.queued.back(), done);
        QCOMPARE(device.allocations, allocations);
        QCOMPARE(done->bufferLength, 1600u);
        QVERIFY(!writeFrame(player));

        // A larger burst grows the buffer once.
        device.finishOldest();
        QVERIFY(writeFrame(player, 3200));
        QCOMPARE(device.allocations, allocations);
        device.finishOldest();
        std::vector<char> big(27200, 'r');
        // 27,200 bytes don't fit into 3200, which costs this slot one new allocation.
        QVERIFY(player.write(big.data(), big.size()));
        QCOMPARE(device.allocations, allocations + 1);
    }

    void failingDeviceCallsDropTheBytes()
    {
        WaveOutPlayer player(&bindFake);
        QVERIFY(player.open());
        // The two failures come at different stages: first when preparing the header, then when
        // writing one that is already prepared. Both must free the slot.
        device.prepareResult = 5;
        QVERIFY(!writeFrame(player));
        device.prepareResult = kNoError;
        device.writeResult = 7;
        QVERIFY(!writeFrame(player));
        QCOMPARE(player.busyBuffers(), 0);
        device.writeResult = kNoError;
        for (int i = 0; i < kSlotCount; ++i)
            QVERIFY(writeFrame(player));  // the failed writes left no slot taken
    }

    void failedOpensLeaveNothingBehind_data()
    {
        QTest::addColumn<std::uint32_t>("openResult");
        QTest::addColumn<int>("allocationsLeft");
        QTest::addColumn<QString>("bindError");
        QTest::newRow("no device") << std::uint32_t(2) << -1 << "";
        QTest::newRow("format allocation fails") << kNoError << 0 << "";
        // Nine blocks exist when this failure comes, so the player has to give back what it
        // already holds.
        QTest::newRow("a header allocation fails") << kNoError << 9 << "";
        QTest::newRow("winmm missing") << kNoError << -1 << "winmm.dll could not be loaded";
    }

    void failedOpensLeaveNothingBehind()
    {
        QFETCH(std::uint32_t, openResult);
        QFETCH(int, allocationsLeft);
        QFETCH(QString, bindError);
        device.openResult = openResult;
        device.allocationsLeft = allocationsLeft;
        device.bindError = bindError.toStdString();
        WaveOutPlayer player(&bindFake);
        QVERIFY(!player.open());
        QVERIFY(!player.isOpen());
        // Nothing may be left allocated, wherever the open stopped.
        QVERIFY(device.blocks.empty());
        QVERIFY(!writeFrame(player));

        // The next open tries again and works.
        device.openResult = kNoError;
        device.allocationsLeft = -1;
        device.bindError.clear();
        // A failure isn't remembered, and that includes a failed binding, which is tried afresh.
        QVERIFY(player.open());
        QVERIFY(writeFrame(player));
    }

    void resetAndCloseTakeEveryBufferBack()
    {
        WaveOutPlayer player(&bindFake);
        QVERIFY(player.open());
        for (int i = 0; i < 5; ++i)
            writeFrame(player);
        device.calls.clear();
        player.reset();
        // A reset frees no memory and leaves the device open; the buffers stay for later writes.
        QCOMPARE(device.calls, std::vector<std::string>{"reset"});
        QCOMPARE(player.busyBuffers(), 0);
        QVERIFY(player.isOpen());

        // These go to the slots after the first five rather than reusing them, which is why eight
        // sample buffers exist at the close.
        for (int i = 0; i < 3; ++i)
            writeFrame(player);
        device.calls.clear();
        player.close();
        // The device lets go of the buffers before any memory is freed: 8 sample buffers, 16 headers.
        QCOMPARE(device.calls.size(), std::size_t(2 + 8 + 16));
        QCOMPARE(device.calls[0], "reset");
        QCOMPARE(device.calls[1], "close");
        QVERIFY(device.blocks.empty());
        QVERIFY(!player.isOpen());
        device.calls.clear();
        player.close();
        // A second close finds nothing to do and mustn't reach the device.
        QVERIFY(device.calls.empty());
        QVERIFY(player.open());
        QCOMPARE(device.binds, 1);  // the functions stay bound
    }

    void volume_data()
    {
        QTest::addColumn<double>("volume");
        QTest::addColumn<double>("stored");
        // The level is the limited volume times 65,535, rounded: 0.35 gives 22,937.25 and so
        // 22,937, and 0.5 gives 32,767.5 and so 32,768.
        QTest::addColumn<std::uint32_t>("level");
        QTest::newRow("speaker off") << 0.35 << 0.35 << 22937u;
        QTest::newRow("above one") << 1.5 << 1.0 << 65535u;
        QTest::newRow("below zero") << -1.0 << 0.0 << 0u;
        QTest::newRow("half") << 0.5 << 0.5 << 32768u;
    }

    void volume()
    {
        QFETCH(double, volume);
        QFETCH(double, stored);
        QFETCH(std::uint32_t, level);
        WaveOutPlayer player(&bindFake);
        player.setVolume(volume);  // while closed: stored, applied at open
        QCOMPARE(player.volume(), stored);
        QVERIFY(device.volumes.empty());
        QVERIFY(player.open());
        player.setVolume(volume);
        // Two equal entries, one from the open and one from the call after it. The level stands in
        // both halves of the word: 32,768 becomes 0x80008000.
        QCOMPARE(device.volumes, std::vector<std::uint32_t>(2, level | (level << 16)));
    }
};

// Runs with a QCoreApplication, so these tests need no display.
QTEST_GUILESS_MAIN(TestPcmOutput)
#include "tst_pcm_output.moc"
