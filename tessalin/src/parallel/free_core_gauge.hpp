#pragma once

// How many of the processors this process may run on are left to it by the other programs on
// the machine, estimated from the system's processor time counters: the time all of them spent
// busy, less this process's own time, over the last interval is the other programs' load.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include "platform/cpu_load.hpp"

namespace tessalin::parallel {

// The processors among `cores` that the other programs left free between two readings
// `wall_seconds` apart: at least 1, at most `cores`. A load of half a processor or more counts
// as a whole one taken.
std::size_t free_cores_between(const platform::CpuTimeReading& before, const platform::CpuTimeReading& after,
                               double wall_seconds, std::size_t cores);

class FreeCoreGauge {
public:
    using Clock = std::chrono::steady_clock;
    using Reader = std::function<std::optional<platform::CpuTimeReading>()>;

    // A gauge over `cores` processors that reads the counters with `reader` at most once per
    // `interval`. Until its first interval has passed, and wherever the counters cannot be
    // read, every core counts as free.
    FreeCoreGauge(std::size_t cores, Reader reader = platform::read_cpu_times,
                  Clock::duration interval = std::chrono::milliseconds(250));

    // The estimate of the last complete interval; reads the counters again when the interval
    // is over. Cheap between readings (one clock read).
    std::size_t free_cores(Clock::time_point now = Clock::now());

    std::size_t cores() const { return cores_; }

private:
    std::size_t cores_;
    Reader reader_;
    Clock::duration interval_;
    std::optional<platform::CpuTimeReading> last_reading_;
    Clock::time_point last_time_;
    std::size_t free_;
};

}  // namespace tessalin::parallel
