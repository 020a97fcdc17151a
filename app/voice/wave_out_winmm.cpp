// Windows only: fills the wave-output table from kernel32.dll and winmm.dll at run time.

#include "voice/wave_out.h"

#include <windows.h>

namespace qel::waveout {

namespace {

// Looks up one function and notes its name if it is not found, without stopping, so a single error
// text can list several, as in "waveOutOpen, waveOutReset". A filled entry is left alone, so a
// retry only fills gaps.
template<typename Fn>
bool bind(HMODULE module, const char* name, Fn& slot, std::string& missing)
{
    if (slot)
        return true;
    if (FARPROC p = module ? GetProcAddress(module, name) : nullptr) {
        slot = reinterpret_cast<Fn>(reinterpret_cast<void*>(p));
        return true;
    }
    missing += missing.empty() ? name : std::string(", ") + name;
    return false;
}

}  // namespace

std::string bindWinmmWaveOut(WaveOutApi& api)
{
    // Loaded once and kept for the life of the process.
    static HMODULE kernel32 = nullptr;
    static HMODULE winmm = nullptr;
    if (!kernel32)
        kernel32 = LoadLibraryW(L"kernel32.dll");
    if (!winmm)
        winmm = LoadLibraryW(L"winmm.dll");
    // Lookups begin only once both libraries are loaded; an early return leaves the table as it
    // was.
    if (!kernel32)
        return "kernel32.dll could not be loaded";
    if (!winmm)
        return "winmm.dll could not be loaded";
    std::string missing;
    // The results of bind() are not needed, as `missing` collects the failures. Each name must
    // belong to the entry beside it: the cast in bind() would hide a mismatch in signature.
    bind(kernel32, "GetProcessHeap", api.getProcessHeap, missing);
    bind(kernel32, "HeapAlloc", api.heapAlloc, missing);
    bind(kernel32, "HeapFree", api.heapFree, missing);
    bind(winmm, "waveOutOpen", api.open, missing);
    bind(winmm, "waveOutPrepareHeader", api.prepareHeader, missing);
    bind(winmm, "waveOutWrite", api.write, missing);
    bind(winmm, "waveOutUnprepareHeader", api.unprepareHeader, missing);
    bind(winmm, "waveOutReset", api.reset, missing);
    bind(winmm, "waveOutClose", api.close, missing);
    bind(winmm, "waveOutSetVolume", api.setVolume, missing);
    return missing.empty() ? std::string() : "not found: " + missing;
}

}  // namespace qel::waveout
