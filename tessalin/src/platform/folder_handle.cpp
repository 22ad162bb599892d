/*
 * Holds a folder open so that names inside it are reached relative to it. On POSIX systems the
 * handle is a descriptor opened with directory flags and closed by the destructor or by move
 * assignment. Every further handle is opened from one already held. On Windows the handle is only
 * a path, joined with names when they are used, and the walk along several names in one go is
 * never available. path_of turns a held folder back into a path that can be opened.
 */
#include "platform/folder_handle.hpp"

#include <cerrno>
#include <climits>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif
#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

namespace tessalin::platform {

namespace fs = std::filesystem;

#ifdef _WIN32

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
    if (this != &other) {
        handle_ = std::move(other.handle_);
        other.handle_.clear();
    }
    return *this;
}

FolderHandle::~FolderHandle() = default;

// Kept as the relative path ".", so it stands for whatever the current folder is when a name under
// it is used.
std::expected<FolderHandle, IoError> FolderHandle::current() { return FolderHandle(fs::path(".")); }

std::expected<FolderHandle, IoError> FolderHandle::root() { return FolderHandle(fs::current_path().root_path()); }

std::expected<FolderHandle, IoError> FolderHandle::duplicate() const { return FolderHandle(handle_); }

// Only ".." is appended: C:\a becomes C:\a\.., which is resolved when it is used.
std::expected<FolderHandle, IoError> FolderHandle::parent() const { return FolderHandle(handle_ / ".."); }

std::expected<FolderHandle, IoError> FolderHandle::folder_along(const std::string&) const {
    return std::unexpected(IoError::from_errno(ENOSYS));
}

std::expected<fs::path, IoError> FolderHandle::path_of(const fs::path& name) const { return handle_ / name; }

#else

namespace {

#ifdef O_PATH
// Enough to reach names in the folder; no read permission on it is needed.
constexpr int folder_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
// Without O_PATH the folder must be readable to be opened.
constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

std::expected<FolderHandle, IoError> open_folder(int at, const char* name) {
    const int fd = ::openat(at, name, folder_flags);
    if (fd < 0) return std::unexpected(IoError::from_last_errno());
    return FolderHandle(fd);
}

}  // namespace

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
    if (this != &other) {
        // The check above keeps a self-assignment from closing the descriptor it would then keep.
        if (handle_ >= 0) ::close(handle_);
        handle_ = other.handle_;
        other.handle_ = -1;
    }
    return *this;
}

FolderHandle::~FolderHandle() {
    if (handle_ >= 0) ::close(handle_);
}

std::expected<FolderHandle, IoError> FolderHandle::current() { return open_folder(AT_FDCWD, "."); }

std::expected<FolderHandle, IoError> FolderHandle::root() { return open_folder(AT_FDCWD, "/"); }

std::expected<FolderHandle, IoError> FolderHandle::duplicate() const {
    const int fd = ::fcntl(handle_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(IoError::from_last_errno());
    return FolderHandle(fd);
}

std::expected<FolderHandle, IoError> FolderHandle::parent() const { return open_folder(handle_, ".."); }

std::expected<FolderHandle, IoError> FolderHandle::folder_along(const std::string& names) const {
#if defined(__linux__) && defined(SYS_openat2)
    // No link of any kind is followed, so every name on the way is the one the caller judged.
    open_how how{};
    how.flags = folder_flags;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    // The size of open_how tells the system which version of the structure it is given.
    const long fd = ::syscall(SYS_openat2, handle_, names.c_str(), &how, sizeof how);
    if (fd < 0) {
        // An older system, or one that forbids the call: the names go one by one.
        if (errno == EPERM || errno == E2BIG || errno == EINVAL) return std::unexpected(IoError::from_errno(ENOSYS));
        return std::unexpected(IoError::from_last_errno());
    }
    return FolderHandle(static_cast<int>(fd));
#else
    (void)names;
    return std::unexpected(IoError::from_errno(ENOSYS));
#endif
}

std::expected<fs::path, IoError> FolderHandle::path_of(const fs::path& name) const {
#if defined(__linux__)
    // No call is needed: descriptor 5 and the name "x" give "/proc/self/fd/5/x".
    return fs::path("/proc/self/fd") / std::to_string(handle_) / name;
#elif defined(F_GETPATH)
    char folder[PATH_MAX];
    if (::fcntl(handle_, F_GETPATH, folder) != 0) return std::unexpected(IoError::from_last_errno());
    return fs::path(folder) / name;
#else
    (void)name;
    return std::unexpected(IoError::from_errno(ENOTSUP));
#endif
}

#endif

}  // namespace tessalin::platform
