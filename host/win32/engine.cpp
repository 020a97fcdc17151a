/*
 * Loads the application library, binds its exported functions into a table and starts an engine
 * from them. Creation acquires the library, then the function table, then the engine, and a
 * failure at any stage releases what was acquired so far. Once built, the controller owns both
 * library and engine.
 */
#include "engine.h"

#include "utf.h"

namespace {

template<typename Fn>
bool Resolve(HMODULE library, const char* name, Fn& into)
{
    into = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(library, name)));
    return into != nullptr;
}

bool ResolveAll(HMODULE library, EngineApi& api)
{
    // The chain stops at the first missing export and leaves later entries null, so a table that
    // fails here must not be used.
    return Resolve(library, "qel_engine_create", api.create) && Resolve(library, "qel_engine_destroy", api.destroy) &&
           Resolve(library, "qel_engine_start", api.start) &&
           Resolve(library, "qel_engine_view_window", api.viewWindow) &&
           Resolve(library, "qel_engine_schedule_frame", api.scheduleFrame) &&
           Resolve(library, "qel_engine_on_next_frame", api.onNextFrame) &&
           Resolve(library, "qel_engine_handle_window_message", api.handleWindowMessage) &&
           Resolve(library, "qel_engine_reload_system_fonts", api.reloadSystemFonts) &&
           Resolve(library, "qel_engine_messenger", api.messenger) && Resolve(library, "qel_messenger_send", api.send) &&
           Resolve(library, "qel_messenger_set_handler", api.setHandler) &&
           Resolve(library, "qel_reply_send", api.replySend);
}

}  // namespace

std::unique_ptr<ViewController> ViewController::Create(const EngineProject& project, int width, int height)
{
    const std::wstring path = Utf8ToWide(project.codePath);
    // The library's own dependencies are looked up beside it, in the data folder.
    HMODULE library = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!library)
        return nullptr;
    EngineApi api;
    if (!ResolveAll(library, api)) {
        FreeLibrary(library);
        return nullptr;
    }
    std::vector<char*> argv;
    // The argument array needs writable characters, so it points into this local copy, which must
    // stay unchanged while the pointers are in use.
    std::vector<std::string> args = project.arguments;
    for (auto& a : args)
        argv.push_back(a.data());
    // The closing null is not counted: two arguments give three entries but a count of 2.
    argv.push_back(nullptr);
    const QelProject p{project.assetsPath.c_str(), nullptr, project.codePath.c_str(), static_cast<int>(args.size()),
                       argv.data()};
    QelEngine* engine = api.create(&p);
    if (!engine) {
        FreeLibrary(library);
        return nullptr;
    }
    // From here a failed return cleans up through the destructor; freeing the library by hand as
    // well would release it twice.
    std::unique_ptr<ViewController> controller(new ViewController(library, api, engine));
    if (!api.start(engine, width, height) || !controller->view())
        return nullptr;
    return controller;
}

ViewController::~ViewController()
{
    // The destroy function is code inside the library, so it must run before the unload.
    _api.destroy(_engine);
    FreeLibrary(_library);
}
