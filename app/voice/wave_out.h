#pragma once

// 16 kHz mono playback through the Windows wave-output functions, reached through a table of
// function pointers. The table is filled at the first open: on Windows from kernel32 and winmm,
// looked up at run time (bindWinmmWaveOut); in tests by a recording stand-in. Plain C++, no Qt and
// no Windows headers, so the logic builds and is tested on every platform.
//
// Buffers are handed to the device and forgotten: the device is opened without a completion
// callback, and a finished buffer is found by its header's done flag at the next write. When all
// 16 buffers are queued, new audio is dropped rather than waited for.

#include <cstddef>
#include <cstdint>
#include <string>

#if defined(_WIN32) && !defined(_WIN64)
#define QEL_WAVE_API __stdcall
#else
#define QEL_WAVE_API
#endif

namespace qel::waveout {

// The layouts the wave-output functions expect (64-bit Windows).
#pragma pack(push, 1)
struct WaveFormat {
    std::uint16_t formatTag;       // 1: PCM
    std::uint16_t channels;
    std::uint32_t samplesPerSec;
    std::uint32_t avgBytesPerSec;
    std::uint16_t blockAlign;
    std::uint16_t bitsPerSample;
    std::uint16_t extraSize;
};
#pragma pack(pop)
static_assert(sizeof(WaveFormat) == 18);

struct WaveHeader {
    char* data;
    std::uint32_t bufferLength;
    std::uint32_t bytesRecorded;
    std::uintptr_t user;
    std::uint32_t flags;  // written by the device while the buffer plays
    std::uint32_t loops;
    WaveHeader* next;
    std::uintptr_t reserved;
};
static_assert(sizeof(void*) != 8 || sizeof(WaveHeader) == 48);

constexpr std::uint32_t kHeaderDone = 1;
constexpr std::uint32_t kHeaderPrepared = 2;
constexpr std::uint32_t kWaveMapper = 0xFFFFFFFFu;
constexpr std::uint32_t kHeapZeroMemory = 8;
constexpr std::uint32_t kNoError = 0;
constexpr int kSlotCount = 16;

using WaveHandle = void*;

struct WaveOutApi {
    void*(QEL_WAVE_API* getProcessHeap)() = nullptr;
    void*(QEL_WAVE_API* heapAlloc)(void* heap, std::uint32_t flags, std::size_t size) = nullptr;
    std::int32_t(QEL_WAVE_API* heapFree)(void* heap, std::uint32_t flags, void* memory) = nullptr;
    std::uint32_t(QEL_WAVE_API* open)(WaveHandle* handle, std::uint32_t device, const WaveFormat* format,
                                      std::uintptr_t callback, std::uintptr_t instance, std::uint32_t flags) = nullptr;
    std::uint32_t(QEL_WAVE_API* prepareHeader)(WaveHandle, WaveHeader*, std::uint32_t size) = nullptr;
    std::uint32_t(QEL_WAVE_API* write)(WaveHandle, WaveHeader*, std::uint32_t size) = nullptr;
    std::uint32_t(QEL_WAVE_API* unprepareHeader)(WaveHandle, WaveHeader*, std::uint32_t size) = nullptr;
    std::uint32_t(QEL_WAVE_API* reset)(WaveHandle) = nullptr;
    std::uint32_t(QEL_WAVE_API* close)(WaveHandle) = nullptr;
    std::uint32_t(QEL_WAVE_API* setVolume)(WaveHandle, std::uint32_t volume) = nullptr;
};

// Fills the entries of `api` that are still empty; returns an empty text or what went wrong.
// Called at every open until it succeeds, so a library that failed to load is tried again.
using WaveOutBinder = std::string (*)(WaveOutApi& api);

#ifdef _WIN32
// Loads kernel32.dll and winmm.dll and looks every function up by name; the libraries stay loaded.
std::string bindWinmmWaveOut(WaveOutApi& api);
#endif

class WaveOutPlayer {
public:
    explicit WaveOutPlayer(WaveOutBinder binder);
    ~WaveOutPlayer();
    WaveOutPlayer(const WaveOutPlayer&) = delete;
    WaveOutPlayer& operator=(const WaveOutPlayer&) = delete;

    // Opens the system's preferred output once; true when open.
    bool open();
    // Queues signed 16-bit little-endian mono samples and returns true, or drops them (closed,
    // empty, all buffers busy, a failing device).
    bool write(const char* data, std::size_t size);
    // Takes finished buffers back and counts those still queued on the device.
    int busyBuffers();
    // The same, in bytes.
    std::size_t queuedBytes();
    // Stops playback and takes every queued buffer back; stays open.
    void reset();
    // Closes the device and frees every buffer; a later open starts again.
    void close();
    // 0..1, stored while closed and applied at every open.
    void setVolume(double volume);

    bool isOpen() const { return _isOpen; }
    double volume() const { return _volume; }
    // The level both channels get for a volume: volume * 65535, rounded.
    static std::uint32_t volumeLevel(double volume);

private:
    struct Slot {
        WaveHeader* header = nullptr;
        char* data = nullptr;
        std::size_t capacity = 0;
        bool inUse = false;
    };

    void* allocZero(std::size_t size);
    void release(void* memory);
    void applyVolume();
    void reclaimFinished();
    static std::uint32_t flagsOf(const WaveHeader* header);
    void diagnostic(const std::string& line);

    WaveOutBinder _binder;
    WaveOutApi _api;
    void* _heap = nullptr;
    WaveHandle _waveOut = nullptr;
    Slot _slots[kSlotCount];
    int _nextSlot = 0;
    bool _isOpen = false;
    double _volume = 1.0;
};

}  // namespace qel::waveout
