/*
 * Cuts the program path after its last separator, so "C:\Q\q.exe" gives "C:\Q\data\app.so" and a
 * bare name gives "data\app.so".
 */
#include "project_paths.h"

namespace qel::host {

ProjectPaths projectPathsBeside(std::string_view programPath)
{
    const auto cut = programPath.find_last_of("\\/");
    const std::string folder =
        cut == std::string_view::npos ? std::string() : std::string(programPath.substr(0, cut + 1));
    const std::string data = folder + "data";
    return ProjectPaths{data + "\\app_assets", data + "\\app.so"};
}

}  // namespace qel::host
