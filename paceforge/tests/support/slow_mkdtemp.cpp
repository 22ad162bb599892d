// Preloaded into paceforge by a test: mkdtemp as the C library has it, then, when
// SLOW_MKDTEMP_MARK names a file, it creates that file and waits 300 ms before returning, so
// that a signal can be sent while the new folder exists and its caller has not yet heard of it.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

extern "C" char* mkdtemp(char* template_name) noexcept {
    using Mkdtemp = char* (*)(char*);
    const auto real_mkdtemp = reinterpret_cast<Mkdtemp>(dlsym(RTLD_NEXT, "mkdtemp"));
    char* made = real_mkdtemp(template_name);
    const char* mark = std::getenv("SLOW_MKDTEMP_MARK");
    if (made != nullptr && mark != nullptr) {
        const int fd = ::open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
        timespec pause{0, 300 * 1000 * 1000};
        while (::nanosleep(&pause, &pause) != 0) {
        }
    }
    return made;
}
