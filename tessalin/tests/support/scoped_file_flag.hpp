#pragma once

// Linux only: an attribute of a file or folder (`chattr`: append-only, immutable) set for one
// test and cleared when it ends, so that the test's folder can be removed. Setting one takes
// CAP_LINUX_IMMUTABLE and a file system that keeps such attributes; a test that needs one skips
// where `error()` says why it could not be set.
#ifdef __linux__

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace tessalin::testing {

class ScopedFileFlag {
public:
    static constexpr int append_only = FS_APPEND_FL;
    static constexpr int immutable = FS_IMMUTABLE_FL;

    ScopedFileFlag(const std::filesystem::path& path, int flag) : path_(path), flag_(flag) {
        if (!change(true)) error_ = std::strerror(errno);
    }
    ~ScopedFileFlag() {
        if (error_.empty()) change(false);
    }
    ScopedFileFlag(const ScopedFileFlag&) = delete;
    ScopedFileFlag& operator=(const ScopedFileFlag&) = delete;

    // Empty when set, else why not.
    const std::string& error() const { return error_; }

private:
    bool change(bool set) const {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool changed = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (changed) {
            flags = set ? (flags | flag_) : (flags & ~flag_);
            changed = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        const int error = errno;
        ::close(fd);
        errno = error;
        return changed;
    }

    std::filesystem::path path_;
    int flag_;
    std::string error_;
};

}  // namespace tessalin::testing

#endif
