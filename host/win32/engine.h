#pragma once

// The application library, loaded from the data folder, and the engine made from it.

#include "qel_embedding.h"

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

// The embedding functions of a loaded application library.
struct EngineApi {
    decltype(&qel_engine_create) create = nullptr;
    decltype(&qel_engine_destroy) destroy = nullptr;
    decltype(&qel_engine_start) start = nullptr;
    decltype(&qel_engine_view_window) viewWindow = nullptr;
    decltype(&qel_engine_schedule_frame) scheduleFrame = nullptr;
    decltype(&qel_engine_on_next_frame) onNextFrame = nullptr;
    decltype(&qel_engine_handle_window_message) handleWindowMessage = nullptr;
    decltype(&qel_engine_reload_system_fonts) reloadSystemFonts = nullptr;
    decltype(&qel_engine_messenger) messenger = nullptr;
    decltype(&qel_messenger_send) send = nullptr;
    decltype(&qel_messenger_set_handler) setHandler = nullptr;
    decltype(&qel_reply_send) replySend = nullptr;
};

// What the engine is made from: paths are UTF-8.
struct EngineProject {
    std::string assetsPath;
    std::string codePath;
    std::vector<std::string> arguments;
};

// The engine with its view; deleting it ends both and unloads the library.
class ViewController {
public:
    // nullptr when the library does not load, lacks a function, or the engine or its view
    // cannot be made.
    static std::unique_ptr<ViewController> Create(const EngineProject& project, int width, int height);
    ~ViewController();
    ViewController(const ViewController&) = delete;
    ViewController& operator=(const ViewController&) = delete;

    const EngineApi& api() const { return _api; }
    QelEngine* engine() const { return _engine; }
    QelMessenger* messenger() const { return _api.messenger(_engine); }
    HWND view() const { return reinterpret_cast<HWND>(_api.viewWindow(_engine)); }
    void ForceRedraw() const { _api.scheduleFrame(_engine); }

private:
    ViewController(HMODULE library, const EngineApi& api, QelEngine* engine)
        : _library(library), _api(api), _engine(engine) {}

    HMODULE _library;
    EngineApi _api;
    QelEngine* _engine;
};
