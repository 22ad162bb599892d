#pragma once

// POSIX only: the opening that regular_file and existing_file share.
#ifndef _WIN32

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>

#include "error/io_error.hpp"
#include "platform/c_file.hpp"

namespace tessalin::platform {

// The error for a file type (the st_mode of what was opened) that a caller does not take, or
// none to take it.
using FileTypeRefusal = std::optional<IoError> (*)(mode_t mode);

// Takes regular files only: a folder is refused with EISDIR, anything else (a pipe, socket or
// device) with not_a_regular_file().
std::optional<IoError> only_regular_files(mode_t mode);

// Opens `path` (taken from the folder `at`: a descriptor, or AT_FDCWD) with the open(2) `flags`
// plus non-blocking, close-on-exec and no controlling terminal, so that nothing is waited on (a
// pipe without its other end, a terminal line); checks the type of what was opened with
// `refusal`, makes the descriptor blocking again and wraps it in a stream of `mode`. The
// descriptor is closed on every failure.
std::expected<CFile, IoError> open_checked(int at, const std::filesystem::path& path, int flags,
                                           FileTypeRefusal refusal, const char* mode);

}  // namespace tessalin::platform

#endif
