#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "error/io_error.hpp"

namespace tessalin::platform {

// A folder held open, so that names in it are reached from it: however long the path that led
// there, no longer path is spelled out, and no folder on the way can be swapped for another
// between finding a name and using it. On POSIX systems an open descriptor that grants no
// access of its own (O_PATH on Linux); on Windows the folder's path.
class FolderHandle {
public:
    FolderHandle() = default;
    FolderHandle(FolderHandle&& other) noexcept : handle_(other.handle_) {
#ifdef _WIN32
        other.handle_.clear();
#else
        other.handle_ = -1;
#endif
    }
    FolderHandle& operator=(FolderHandle&& other) noexcept;
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;
    ~FolderHandle();

    // The process's current folder, and the root of the file system.
    static std::expected<FolderHandle, IoError> current();
    static std::expected<FolderHandle, IoError> root();

    // A second handle to the same folder.
    std::expected<FolderHandle, IoError> duplicate() const;
    // The folder this one's ".." leads to, as the system goes up.
    std::expected<FolderHandle, IoError> parent() const;
    // The folder that `names` ("a/b/../c": relative, no link among them) lead to from this one,
    // walked by the system in one go. ELOOP where a link is on the way, ENOSYS where the system
    // walks no such run of names (then they go one by one).
    std::expected<FolderHandle, IoError> folder_along(const std::string& names) const;

    // A path naming `name` in this folder that this process, and a child started with the handle
    // shared (run_process), can open: "/proc/self/fd/<descriptor>/<name>" on Linux, the folder's
    // own path and the name elsewhere. ENOTSUP where the system gives a folder held open no name.
    std::expected<std::filesystem::path, IoError> path_of(const std::filesystem::path& name) const;

#ifdef _WIN32
    explicit FolderHandle(std::filesystem::path folder) : handle_(std::move(folder)) {}
    const std::filesystem::path& path() const { return handle_; }
#else
    // Takes over `descriptor`, an open folder.
    explicit FolderHandle(int descriptor) : handle_(descriptor) {}
    int descriptor() const { return handle_; }
#endif

private:
#ifdef _WIN32
    std::filesystem::path handle_;
#else
    int handle_ = -1;
#endif
};

}  // namespace tessalin::platform
