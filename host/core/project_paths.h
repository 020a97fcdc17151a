#pragma once

// Where the host finds the application: the folder "data" beside the program, whatever the
// working directory is.

#include <string>
#include <string_view>

namespace qel::host {

struct ProjectPaths {
    std::string assets;  // data\app_assets
    std::string code;    // data\app.so, the application library
};

// `programPath` is the program file's full path (UTF-8, "\" or "/" between folders); a bare
// file name leaves the paths relative.
ProjectPaths projectPathsBeside(std::string_view programPath);

}  // namespace qel::host
