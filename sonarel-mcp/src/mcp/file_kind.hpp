#pragma once

#include <filesystem>
#include <system_error>

namespace sonarel::mcp {

// Whether `path` names an existing regular file, links followed. A folder, a pipe or a device
// does not count, and neither does a name whose metadata cannot be read.
inline bool names_regular_file(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

// Whether `path` names an existing folder, links followed; unreadable metadata counts as no.
inline bool names_directory(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

}  // namespace sonarel::mcp
