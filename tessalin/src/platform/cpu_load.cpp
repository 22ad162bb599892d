#include "platform/cpu_load.hpp"

#if defined(__linux__)
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#elif defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace tessalin::platform {

#if defined(__linux__)

namespace {

double process_cpu_seconds() {
    timespec now{};
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now) != 0) return 0.0;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

std::optional<CpuTimeReading> read_cpu_times() {
    cpu_set_t usable;
    CPU_ZERO(&usable);
    if (sched_getaffinity(0, sizeof(usable), &usable) != 0) return std::nullopt;
    const long ticks_per_second = sysconf(_SC_CLK_TCK);
    if (ticks_per_second <= 0) return std::nullopt;
    std::FILE* stat = std::fopen("/proc/stat", "r");
    if (stat == nullptr) return std::nullopt;
    // Lines "cpuN user nice system idle iowait irq softirq steal ...", in clock ticks; busy is
    // everything but idle and iowait (guest time is already inside user and nice).
    unsigned long long busy_ticks = 0;
    bool any = false;
    char line[512];
    while (std::fgets(line, sizeof(line), stat) != nullptr) {
        if (std::strncmp(line, "cpu", 3) != 0) {
            if (any) break;  // the per-processor lines come first, together
            continue;
        }
        if (line[3] < '0' || line[3] > '9') continue;  // the summary line "cpu  ..." over all processors
        int cpu = -1;
        unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
        if (std::sscanf(line, "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &user, &nice, &system, &idle,
                        &iowait, &irq, &softirq, &steal) < 5)
            continue;
        if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &usable)) continue;
        busy_ticks += user + nice + system + irq + softirq + steal;
        any = true;
    }
    std::fclose(stat);
    if (!any) return std::nullopt;
    return CpuTimeReading{static_cast<double>(busy_ticks) / static_cast<double>(ticks_per_second),
                          process_cpu_seconds()};
}

#elif defined(_WIN32)

namespace {

double seconds_of(const FILETIME& time) {
    ULARGE_INTEGER value;
    value.LowPart = time.dwLowDateTime;
    value.HighPart = time.dwHighDateTime;
    return static_cast<double>(value.QuadPart) * 1e-7;  // 100 ns units
}

}  // namespace

// Windows keeps these counters for the whole machine only; the affinity mask is not taken into
// account.
std::optional<CpuTimeReading> read_cpu_times() {
    FILETIME idle, kernel, user;
    if (!GetSystemTimes(&idle, &kernel, &user)) return std::nullopt;
    FILETIME created, exited, process_kernel, process_user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &process_kernel, &process_user)) return std::nullopt;
    // Kernel time includes the idle time.
    return CpuTimeReading{seconds_of(kernel) + seconds_of(user) - seconds_of(idle),
                          seconds_of(process_kernel) + seconds_of(process_user)};
}

#else

std::optional<CpuTimeReading> read_cpu_times() { return std::nullopt; }

#endif

}  // namespace tessalin::platform
