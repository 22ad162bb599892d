/*
 * Reads the calling thread's processor time with GetThreadTimes on Windows or clock_gettime with
 * CLOCK_THREAD_CPUTIME_ID elsewhere, and gives none on systems with neither.
 */
#include "platform/thread_cpu_time.hpp"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <time.h>
#endif

namespace tessalin::platform {

#if defined(_WIN32)

std::optional<double> current_thread_cpu_seconds() {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return std::nullopt;
    const auto ticks = [](const FILETIME& time) {  // 100 ns each
        return static_cast<double>((static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
    };
    // FILETIME counts 100 ns ticks: 15,000,000 kernel plus user ticks times 1e-7 gives 1.5
    // seconds.
    return (ticks(kernel) + ticks(user)) * 1e-7;
}

#elif defined(CLOCK_THREAD_CPUTIME_ID)

std::optional<double> current_thread_cpu_seconds() {
    timespec now{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return std::nullopt;
    // tv_sec 2 and tv_nsec 250,000,000 give 2.25 seconds.
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

#else

std::optional<double> current_thread_cpu_seconds() { return std::nullopt; }

#endif

}  // namespace tessalin::platform
