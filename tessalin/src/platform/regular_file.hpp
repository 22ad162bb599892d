#pragma once

#include <expected>
#include <filesystem>

#include "error/io_error.hpp"
#include "platform/c_file.hpp"

namespace tessalin::platform {

// The error for a name that is there but is no regular file (a pipe, socket or device).
IoError not_a_regular_file();

// Opens the file at `path` (links followed) for reading in binary mode, but only when it is a
// regular file: a folder is refused with EISDIR, a pipe, socket or device with
// not_a_regular_file(), a path holding a NUL character with path_holds_nul(), and a missing
// file with the system's error. Nothing is waited on (a
// pipe without a writer would hold a plain open forever): the kind is checked by name first and
// again on the opened file, so a name swapped for a pipe in between is refused as well.
std::expected<CFile, IoError> open_regular_file(const std::filesystem::path& path);

}  // namespace tessalin::platform
