// Preloaded into a program by a test or a benchmark (Linux): watches what the program flushes
// to the disk and what it renames, in the order it does so, without a knob in the program
// (fsync_probe_log.hpp reads the log back).
// - FSYNC_PROBE_LOG names a file that gets one line per call, tab-separated:
//   "fsync <path> <bytes> <seconds>" for each fsync or fdatasync (the path and size of the
//   descriptor's file, the seconds the call took), "fsync <path> <bytes> failed" for one failed
//   on purpose, and "rename <from> <to>" for each rename (renameat's names spelled out from
//   their folders).
// - FSYNC_PROBE_FAIL holds an errno value: each fsync or fdatasync of a regular file then fails
//   with it, as on a failing device, without flushing anything; with FSYNC_PROBE_FAIL_NAMED,
//   only those of files whose name starts with that text.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

void log_line(const std::string& line) {
    const char* log = std::getenv("FSYNC_PROBE_LOG");
    if (log == nullptr) return;
    const int saved_errno = errno;
    const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        const std::string text = line + "\n";
        (void)!::write(fd, text.data(), text.size());
        ::close(fd);
    }
    errno = saved_errno;
}

std::string descriptor_path(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t length = ::readlink(link, target, sizeof target);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "?";
}

std::string file_size(int fd) {
    struct stat status;
    return ::fstat(fd, &status) == 0 ? std::to_string(status.st_size) : "?";
}

// The errno a flush of `fd`, the file at `path`, is to fail with, or 0.
int injected_failure(int fd, const std::string& path) {
    const char* fail = std::getenv("FSYNC_PROBE_FAIL");
    struct stat status;
    if (fail == nullptr || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return 0;
    if (const char* named = std::getenv("FSYNC_PROBE_FAIL_NAMED"); named != nullptr) {
        const std::string name = path.substr(path.rfind('/') + 1);
        if (name.rfind(named, 0) != 0) return 0;
    }
    return std::atoi(fail);
}

double now() {
    timespec time;
    ::clock_gettime(CLOCK_MONOTONIC, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
}

// The C library's `name` (fsync or fdatasync) on `fd`, timed and logged, or the failure asked for.
int probed_flush(const char* name, int fd) {
    const std::string path = descriptor_path(fd);
    const std::string file = path + "\t" + file_size(fd);
    if (const int failure = injected_failure(fd, path); failure != 0) {
        log_line("fsync\t" + file + "\tfailed");
        errno = failure;
        return -1;
    }
    using Flush = int (*)(int);
    const auto real = reinterpret_cast<Flush>(dlsym(RTLD_NEXT, name));
    const double start = now();
    const int result = real(fd);
    const int saved_errno = errno;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.6f", now() - start);
    log_line("fsync\t" + file + "\t" + seconds);
    errno = saved_errno;
    return result;
}

// `name` taken from the folder `at` (a descriptor, or AT_FDCWD), spelled out.
std::string spelled(int at, const char* name) {
    if (name[0] == '/' || at == AT_FDCWD) return name;
    return descriptor_path(at) + "/" + name;
}

}  // namespace

extern "C" int fsync(int fd) { return probed_flush("fsync", fd); }

extern "C" int fdatasync(int fd) { return probed_flush("fdatasync", fd); }

extern "C" int rename(const char* from, const char* to) noexcept {
    using Rename = int (*)(const char*, const char*);
    const auto real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
    log_line(std::string("rename\t") + from + "\t" + to);
    return real(from, to);
}

extern "C" int renameat(int from_at, const char* from, int to_at, const char* to) noexcept {
    using Rename = int (*)(int, const char*, int, const char*);
    const auto real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "renameat"));
    log_line("rename\t" + spelled(from_at, from) + "\t" + spelled(to_at, to));
    return real(from_at, from, to_at, to);
}
