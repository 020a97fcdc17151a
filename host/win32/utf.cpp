/*
 * Converts text between UTF-16 and UTF-8 and gathers the program's arguments and path. Both
 * converters call the system twice, first to measure and then to fill a buffer of exactly that
 * size.
 */
#include "utf.h"

#include <windows.h>

#include <shellapi.h>

namespace {

constexpr int kMaxWideUnits = 32767;

}  // namespace

std::string WideToUtf8(const wchar_t* text)
{
    if (!text)
        return {};
    // The explicit length keeps the terminator out of the measured size and the result.
    const int length = static_cast<int>(wcsnlen(text, kMaxWideUnits));
    if (length == 0)
        return {};
    const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return {};
    std::string out(static_cast<std::size_t>(size), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, out.data(), size, nullptr, nullptr) != size)
        return {};
    return out;
}

std::wstring Utf8ToWide(std::string_view text)
{
    if (text.empty())
        return {};
    const int length = static_cast<int>(text.size());
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    if (size <= 0)
        return {};
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    if (MultiByteToWideChar(CP_UTF8, 0, text.data(), length, out.data(), size) != size)
        return {};
    return out;
}

std::vector<std::string> CommandLineArgumentsUtf8()
{
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv)
        return {};
    std::vector<std::string> args;
    // Entry 0 is the program, so the arguments start at 1.
    for (int i = 1; i < argc; ++i)
        args.push_back(WideToUtf8(argv[i]));
    LocalFree(argv);
    return args;
}

std::wstring ProgramPath()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0)
            return {};
        // A full buffer means the path was cut off, since a complete one returns a length below
        // the size. The buffer then doubles: 260, 520, 1040 units.
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
}
