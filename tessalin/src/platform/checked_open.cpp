/*
 * Opens a file relative to a folder descriptor without waiting, checks its type through the
 * caller's refusal function, restores blocking mode and hands the descriptor to a stdio stream;
 * every failure after the open closes the descriptor through give_up.
 */
#include "platform/checked_open.hpp"

#ifndef _WIN32

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/regular_file.hpp"

namespace tessalin::platform {

std::optional<IoError> only_regular_files(mode_t mode) {
    if (S_ISREG(mode)) return std::nullopt;
    if (S_ISDIR(mode)) return IoError::from_errno(EISDIR);
    return not_a_regular_file();
}

std::expected<CFile, IoError> open_checked(int at, const std::filesystem::path& path, int flags,
                                           FileTypeRefusal refusal, const char* mode) {
    const int fd = ::openat(at, path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(IoError::from_last_errno());
    auto give_up = [fd](IoError error) -> std::expected<CFile, IoError> {
        ::close(fd);
        return std::unexpected(std::move(error));
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0) return give_up(IoError::from_last_errno());
    if (std::optional<IoError> refused = refusal(info.st_mode)) return give_up(std::move(*refused));
    // Blocking is restored so later reads and writes on the stream wait as usual instead of
    // failing with EAGAIN.
    const int status_flags = ::fcntl(fd, F_GETFL);
    if (status_flags < 0 || ::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) != 0)
        return give_up(IoError::from_last_errno());
    std::FILE* stream = ::fdopen(fd, mode);
    // Once fdopen succeeds the stream owns the descriptor, and closing the CFile closes it.
    if (stream == nullptr) return give_up(IoError::from_last_errno());
    return CFile(stream);
}

}  // namespace tessalin::platform

#endif
