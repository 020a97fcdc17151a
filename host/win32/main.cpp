// QEL.exe: the main window with the application's view, the tray icon and the toasts.

#include "engine.h"
#include "project_paths.h"
#include "utf.h"
#include "view_host_window.h"

#include <windows.h>

#include <objbase.h>

#include <cstdio>
#include <iostream>
#include <io.h>

namespace {

// A console of its own, for a program started under a debugger without one.
void AttachDebugConsole()
{
    if (!AllocConsole())
        return;
    FILE* unused = nullptr;
    if (freopen_s(&unused, "CONOUT$", "w", stdout) != 0)
        _dup2(_fileno(stdout), 1);
    if (freopen_s(&unused, "CONOUT$", "w", stderr) != 0)
        _dup2(_fileno(stdout), 2);
    std::ios::sync_with_stdio();
}

}  // namespace

int APIENTRY wWinMain(HINSTANCE, HINSTANCE, wchar_t*, int)
{
    if (!AttachConsole(ATTACH_PARENT_PROCESS) && IsDebuggerPresent())
        AttachDebugConsole();
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

    // The application lies beside the program, wherever the program was started from.
    const qel::host::ProjectPaths paths = qel::host::projectPathsBeside(WideToUtf8(ProgramPath().c_str()));
    EngineProject project{paths.assets, paths.code, CommandLineArgumentsUtf8()};

    int exitCode = 1;
    {
        ViewHostWindow window(std::move(project));
        if (window.Create(L"Qel", {10, 10}, {1280, 720})) {
            window.SetQuitWhenClosed(true);
            MSG message;
            while (GetMessageW(&message, nullptr, 0, 0) > 0) {
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
            exitCode = 0;
        }
    }
    CoUninitialize();
    return exitCode;
}
