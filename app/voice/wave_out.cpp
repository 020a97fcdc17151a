/*
 * Plays audio through a ring of reusable slots: write() copies samples into a free slot and queues
 * it, and polling the done flags frees slots again before each write or count. open() binds the
 * function table, opens the device and allocates the headers; close() takes queued buffers back
 * through reset() before freeing them. While a slot is in use the device reads its header and
 * data, so neither may be freed or moved. The volume outlives a close and is sent again at the
 * next open.
 */
#include "voice/wave_out.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace qel::waveout {

namespace {

constexpr std::uint32_t kHeaderSize = sizeof(WaveHeader);

// The heap and queueing calls below use their pointers unchecked, so open() goes no further while
// one is missing.
bool complete(const WaveOutApi& a)
{
    return a.getProcessHeap && a.heapAlloc && a.heapFree && a.open && a.prepareHeader && a.write && a.unprepareHeader
           && a.reset && a.close && a.setVolume;
}

}  // namespace

WaveOutPlayer::WaveOutPlayer(WaveOutBinder binder) : _binder(binder) {}

WaveOutPlayer::~WaveOutPlayer()
{
    close();
}

void WaveOutPlayer::diagnostic(const std::string& line)
{
    std::fputs(("[PcmAudioOutput] " + line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void* WaveOutPlayer::allocZero(std::size_t size)
{
    return _api.heapAlloc(_heap, kHeapZeroMemory, size);
}

void WaveOutPlayer::release(void* memory)
{
    if (memory)
        _api.heapFree(_heap, 0, memory);
}

std::uint32_t WaveOutPlayer::flagsOf(const WaveHeader* header)
{
    // The device sets the done flag from its own thread.
    return std::atomic_ref<const std::uint32_t>(header->flags).load(std::memory_order_acquire);
}

bool WaveOutPlayer::open()
{
    if (_isOpen)
        return true;
    if (!complete(_api)) {
        const std::string error = _binder ? _binder(_api) : std::string("no wave-output binding");
        // A binder that reports success is still checked, since it may have left an entry empty.
        if (!error.empty() || !complete(_api)) {
            diagnostic("open error: " + (error.empty() ? std::string("wave-output functions missing") : error));
            return false;
        }
    }
    _heap = _api.getProcessHeap();
    auto* format = static_cast<WaveFormat*>(allocZero(sizeof(WaveFormat)));
    auto* cell = static_cast<WaveHandle*>(allocZero(sizeof(WaveHandle)));
    if (!format || !cell) {
        release(format);
        release(cell);
        diagnostic("open error: out of memory");
        return false;
    }
    *format = WaveFormat{1, 1, 16000, 32000, 2, 16, 0};
    // The derived format fields must agree: one channel of 16 bits is a 2-byte block, and 16000
    // blocks a second make 32000 bytes.
    const std::uint32_t code = _api.open(cell, kWaveMapper, format, 0, 0, 0);
    if (code != kNoError) {
        diagnostic("waveOutOpen failed: " + std::to_string(code));
        release(format);
        release(cell);
        return false;
    }
    // The handle has to be copied out before the cell that received it is freed.
    _waveOut = *cell;
    release(format);
    release(cell);
    for (Slot& slot : _slots) {
        slot = Slot{};
        slot.header = static_cast<WaveHeader*>(allocZero(sizeof(WaveHeader)));
        if (!slot.header) {
            diagnostic("open error: out of memory");
            // _isOpen is still false, so the reset() inside close() does nothing; no buffer has
            // been queued yet. The device is closed and the headers made so far are freed.
            close();
            return false;
        }
    }
    _nextSlot = 0;
    _isOpen = true;
    applyVolume();
    return true;
}

void WaveOutPlayer::reclaimFinished()
{
    for (Slot& slot : _slots) {
        // inUse is tested first because a slot already taken back can still carry its old done
        // flag. The header is unprepared before the slot counts as free, so write() can refill it.
        if (slot.inUse && (flagsOf(slot.header) & kHeaderDone)) {
            _api.unprepareHeader(_waveOut, slot.header, kHeaderSize);
            slot.inUse = false;
        }
    }
}

int WaveOutPlayer::busyBuffers()
{
    if (!_isOpen)
        return 0;
    reclaimFinished();
    int busy = 0;
    for (const Slot& slot : _slots)
        busy += slot.inUse ? 1 : 0;
    return busy;
}

std::size_t WaveOutPlayer::queuedBytes()
{
    if (!_isOpen)
        return 0;
    reclaimFinished();
    std::size_t bytes = 0;
    for (const Slot& slot : _slots)
        bytes += slot.inUse ? slot.header->bufferLength : 0;
    return bytes;
}

bool WaveOutPlayer::write(const char* data, std::size_t size)
{
    if (!_isOpen || !_waveOut || size == 0)
        return false;
    reclaimFinished();
    Slot* slot = nullptr;
    for (int i = 0; i < kSlotCount; ++i) {
        // The search starts after the slot used last and wraps round: from 14 it tries 14, 15, 0,
        // 1 and so on. Slots are thus reused in the order they were queued, and the first one
        // tried is normally free if any is.
        const int index = (_nextSlot + i) % kSlotCount;
        if (!_slots[index].inUse) {
            slot = &_slots[index];
            _nextSlot = (index + 1) % kSlotCount;
            break;
        }
    }
    // The header holds the length in 32 bits, so a larger size would be cut short by the cast
    // below.
    if (!slot || size > 0xFFFFFFFFu)
        return false;
    if (slot->capacity < size) {
        // Buffers only grow, so the steady state allocates nothing.
        release(slot->data);
        slot->data = static_cast<char*>(allocZero(size));
        // Capacity falls to 0 with a failed allocation, so the next write allocates again instead
        // of copying to a null pointer.
        slot->capacity = slot->data ? size : 0;
        if (!slot->data)
            return false;
    }
    std::memcpy(slot->data, data, size);
    WaveHeader* h = slot->header;
    h->data = slot->data;
    h->bufferLength = std::uint32_t(size);
    // A done flag left from the last playback would make the slot look finished while it is being
    // queued again.
    h->flags = 0;
    h->loops = 0;
    if (_api.prepareHeader(_waveOut, h, kHeaderSize) != kNoError)
        return false;
    slot->inUse = true;
    if (_api.write(_waveOut, h, kHeaderSize) != kNoError) {
        // A refused buffer is not on the device, so it is unprepared at once and its slot is free
        // for the next write.
        _api.unprepareHeader(_waveOut, h, kHeaderSize);
        slot->inUse = false;
        return false;
    }
    return true;
}

void WaveOutPlayer::reset()
{
    if (!_isOpen || !_waveOut)
        return;
    // This makes the device return its queued buffers; unpreparing one that is still queued would
    // be refused.
    _api.reset(_waveOut);
    for (Slot& slot : _slots) {
        if (slot.header && (slot.inUse || (flagsOf(slot.header) & kHeaderPrepared))) {
            _api.unprepareHeader(_waveOut, slot.header, kHeaderSize);
            slot.inUse = false;
        }
    }
}

void WaveOutPlayer::close()
{
    if (_waveOut) {
        // Hand every buffer back before anything is freed.
        reset();
        _api.close(_waveOut);
        _waveOut = nullptr;
    }
    for (Slot& slot : _slots) {
        release(slot.data);
        release(slot.header);
        // Emptied slots and the null handle make a second close harmless, such as the destructor's
        // after an explicit one.
        slot = Slot{};
    }
    _isOpen = false;
}

// For example, 0.5 gives 32767.5, which rounds to 32768.
std::uint32_t WaveOutPlayer::volumeLevel(double volume)
{
    return std::uint32_t(std::clamp(std::round(std::clamp(volume, 0.0, 1.0) * 65535.0), 0.0, 65535.0));
}

void WaveOutPlayer::setVolume(double volume)
{
    // NaN passes through std::clamp unchanged, and converting it to an integer is undefined, so it
    // becomes silence here.
    _volume = std::isnan(volume) ? 0.0 : std::clamp(volume, 0.0, 1.0);
    applyVolume();
}

void WaveOutPlayer::applyVolume()
{
    if (!_isOpen || !_waveOut || !_api.setVolume)
        return;
    const std::uint32_t level = volumeLevel(_volume);
    // The low word is the left channel and the high word the right, so 0.5 is sent as 0x80008000.
    _api.setVolume(_waveOut, level | (level << 16));
}

}  // namespace qel::waveout
