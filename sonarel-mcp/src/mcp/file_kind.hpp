#pragma once

#include <filesystem>
#include <system_error>

#include "platform/nul_in_path.hpp"

namespace sonarel::mcp {

// Whether `path` names an existing regular file, links followed. A folder, a pipe or a device
// does not count, and neither does a name whose metadata cannot be read, nor a path holding a
// NUL character (the system would look at the name cut short there).
inline bool names_regular_file(const std::filesystem::path& path) {
    if (tessalin::platform::holds_nul(path)) return false;
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

// Whether `path` names an existing folder, links followed; unreadable metadata and a path
// holding a NUL character count as no.
inline bool names_directory(const std::filesystem::path& path) {
    if (tessalin::platform::holds_nul(path)) return false;
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

}  // namespace sonarel::mcp
