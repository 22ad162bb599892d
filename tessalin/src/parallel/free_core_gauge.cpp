/*
 * Turns two processor time readings into a count of free cores, and caches that estimate so the
 * counters are read at most once per interval. The last reading and its time form the baseline for
 * the next estimate.
 */
#include "parallel/free_core_gauge.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tessalin::parallel {

std::size_t free_cores_between(const platform::CpuTimeReading& before, const platform::CpuTimeReading& after,
                               double wall_seconds, std::size_t cores) {
    if (cores == 0) return 1;
    // A wall time that is not positive, or is NaN, gives no rate, so all cores count as free.
    if (!(wall_seconds > 0.0)) return cores;
    // For example, if over 0.25 s the system was busy 1.0 s and this process 0.4 s, others is 2.4.
    // That rounds to 2 taken, so 8 cores leave 6 free.
    const double others = ((after.busy_seconds - before.busy_seconds) - (after.process_seconds - before.process_seconds)) /
                          wall_seconds;
    if (!std::isfinite(others) || others < 0.5) return cores;
    const double taken = std::floor(others + 0.5);
    // Returning early here keeps the unsigned subtraction below from wrapping when taken reaches
    // cores.
    if (taken >= static_cast<double>(cores)) return 1;
    return std::max<std::size_t>(1, cores - static_cast<std::size_t>(taken));
}

// The first reading is taken at construction so the first interval has a baseline. A cores value
// of 0 becomes 1, and every core starts as free.
FreeCoreGauge::FreeCoreGauge(std::size_t cores, Reader reader, Clock::duration interval)
    : cores_(std::max<std::size_t>(1, cores)),
      reader_(std::move(reader)),
      interval_(interval),
      last_reading_(reader_ ? reader_() : std::nullopt),
      last_time_(Clock::now()),
      free_(cores_) {}

std::size_t FreeCoreGauge::free_cores(Clock::time_point now) {
    // Between readings, or when there is no reader, the cached estimate is returned.
    if (now - last_time_ < interval_ || !reader_) return free_;
    std::optional<platform::CpuTimeReading> reading = reader_();
    if (reading && last_reading_) {
        const double wall = std::chrono::duration<double>(now - last_time_).count();
        free_ = free_cores_between(*last_reading_, *reading, wall, cores_);
    } else {
        free_ = cores_;
    }
    // A failed reading is stored as well. The next interval then has no baseline and again reports
    // all cores free.
    last_reading_ = std::move(reading);
    last_time_ = now;
    return free_;
}

}  // namespace tessalin::parallel
