#include "platform/regular_file.hpp"

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/nul_in_path.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/checked_open.hpp"
#endif

namespace tessalin::platform {

IoError not_a_regular_file() {
    return IoError::custom(IoError::Kind::Other, "not a regular file");
}

#ifdef _WIN32

// Pipes live in a namespace of their own here (\\.\pipe\), so a file name cannot turn into one.
std::expected<CFile, IoError> open_regular_file(const std::filesystem::path& path) {
    if (holds_nul(path)) return std::unexpected(path_holds_nul());
    std::error_code code;
    const std::filesystem::file_status status = std::filesystem::status(path, code);
    if (code) return std::unexpected(IoError::from_error_code(code));
    if (std::filesystem::is_directory(status)) return std::unexpected(IoError::from_errno(EISDIR));
    if (!std::filesystem::is_regular_file(status)) return std::unexpected(not_a_regular_file());
    errno = 0;
    CFile file(open_c_file(path, "rb"));
    if (!file) return std::unexpected(IoError::from_last_errno());
    return file;
}

#else

std::expected<CFile, IoError> open_regular_file(const std::filesystem::path& path) {
    if (holds_nul(path)) return std::unexpected(path_holds_nul());
    // By name first, so that a device is not even opened; then on the opened file, which is
    // what will be read.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::unexpected(IoError::from_last_errno());
    if (auto refusal = only_regular_files(info.st_mode)) return std::unexpected(std::move(*refusal));
    return open_checked(AT_FDCWD, path, O_RDONLY, only_regular_files, "rb");
}

#endif

}  // namespace tessalin::platform
