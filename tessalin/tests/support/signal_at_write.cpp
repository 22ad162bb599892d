// Preloaded into a program by a test (Linux): a signal that comes from outside while the program
// is in the middle of writing a file, at a moment chosen exactly. At the SIGNAL_AT_WRITE_COUNT-th
// fwrite into the file named SIGNAL_AT_WRITE_NAMED (its last name), the signal
// SIGNAL_AT_WRITE_SIGNAL (a number) is sent to the program's main thread; when another thread
// writes (the server's), the write goes on only once the main thread has taken the signal, so
// that whatever its handler does comes before the rest of the write.

#include <dlfcn.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<int> writes_seen{0};

// Whether `stream` writes the file whose last name is `name`.
bool writes_file_named(std::FILE* stream, const char* name) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", ::fileno(stream));
    char target[4096];
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    if (length <= 0) return false;
    target[length] = '\0';
    const char* last = std::strrchr(target, '/');
    return last != nullptr && std::strcmp(last + 1, name) == 0;
}

// Whether `signal` still waits to be taken by the thread `thread` of this process.
bool pending_on(pid_t thread, int signal) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%d/status", static_cast<int>(thread));
    std::FILE* status = std::fopen(path, "r");
    if (status == nullptr) return false;
    unsigned long long pending = 0;
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "SigPnd: %llx", &pending) == 1) break;
    }
    std::fclose(status);
    return (pending >> (signal - 1) & 1) != 0;
}

}  // namespace

extern "C" std::size_t fwrite(const void* data, std::size_t size, std::size_t count, std::FILE* stream) {
    using Fwrite = std::size_t (*)(const void*, std::size_t, std::size_t, std::FILE*);
    static const auto real_fwrite = reinterpret_cast<Fwrite>(dlsym(RTLD_NEXT, "fwrite"));
    const char* name = std::getenv("SIGNAL_AT_WRITE_NAMED");
    const char* at = std::getenv("SIGNAL_AT_WRITE_COUNT");
    const char* number = std::getenv("SIGNAL_AT_WRITE_SIGNAL");
    if (name != nullptr && at != nullptr && number != nullptr && writes_file_named(stream, name) &&
        writes_seen.fetch_add(1) + 1 == std::atoi(at)) {
        const int signal = std::atoi(number);
        const pid_t main_thread = ::getpid();
        ::syscall(SYS_tgkill, main_thread, main_thread, signal);
        if (static_cast<pid_t>(::syscall(SYS_gettid)) != main_thread) {
            while (pending_on(main_thread, signal)) ::sched_yield();
        }
    }
    return real_fwrite(data, size, count, stream);
}
