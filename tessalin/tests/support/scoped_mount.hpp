#pragma once

// Linux only: a file system mounted for one test and taken away when it ends. Mounting takes
// CAP_SYS_ADMIN, so a test that needs one skips where `error()` says why it could not be made.
#ifdef __linux__

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

namespace tessalin::testing {

class ScopedMount {
public:
    // A small tmpfs on the folder `at`.
    static ScopedMount tmpfs(const std::filesystem::path& at) {
        return ScopedMount(at, ::mount("sonarel-test", at.c_str(), "tmpfs", 0, "size=4m"));
    }
    // What is at `source` (a file or a folder) seen also at `at`, which must be of the same kind.
    static ScopedMount bind(const std::filesystem::path& source, const std::filesystem::path& at) {
        return ScopedMount(at, ::mount(source.c_str(), at.c_str(), nullptr, MS_BIND, nullptr));
    }

    // Makes the mount read-only from now on; false (error() set) when the system refuses.
    bool make_read_only() {
        if (::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0) return true;
        error_ = std::strerror(errno);
        return false;
    }

    ~ScopedMount() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    ScopedMount(ScopedMount&& other) noexcept
        : at_(std::move(other.at_)), error_(std::move(other.error_)), mounted_(other.mounted_) {
        other.mounted_ = false;
    }
    ScopedMount& operator=(ScopedMount&&) = delete;
    ScopedMount(const ScopedMount&) = delete;
    ScopedMount& operator=(const ScopedMount&) = delete;

    // Empty when mounted, else why not.
    const std::string& error() const { return error_; }

private:
    ScopedMount(std::filesystem::path at, int result)
        : at_(std::move(at)), error_(result == 0 ? "" : std::strerror(errno)), mounted_(result == 0) {}

    std::filesystem::path at_;
    std::string error_;
    bool mounted_;
};

}  // namespace tessalin::testing

#endif
