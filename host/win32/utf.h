#pragma once

// Text crosses the system's interfaces as UTF-16 and the channel as UTF-8.

#include <string>
#include <string_view>
#include <vector>

// Strict: null input, invalid UTF-16 (an unpaired surrogate) or any other failure gives "".
// At most 32,767 UTF-16 units are read.
std::string WideToUtf8(const wchar_t* text);
// Lenient: invalid UTF-8 becomes replacement characters; empty input gives "".
std::wstring Utf8ToWide(std::string_view text);

// The process's command line split by the shell's rules, without the program path, as UTF-8;
// an argument that does not convert keeps its place as "".
std::vector<std::string> CommandLineArgumentsUtf8();
// The full path of the running program.
std::wstring ProgramPath();
