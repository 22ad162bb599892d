#pragma once

#include <filesystem>

#include "error/io_error.hpp"

namespace tessalin::platform {

// Whether `path` holds a NUL character. The system takes names as NUL-terminated strings, so
// such a path would reach it cut short at the NUL and name another file; every call that hands
// a path given from outside to the system refuses it first.
bool holds_nul(const std::filesystem::path& path);

// The error for such a path: "path contains a NUL character".
IoError path_holds_nul();

}  // namespace tessalin::platform
