#include "audio/work_budget.hpp"

#include <algorithm>

#include "platform/thread_cpu_time.hpp"

namespace tessalin {

namespace {

// How often the thread's processor time is read (a system call, where the wall clock is not).
constexpr std::chrono::milliseconds kReadingInterval{5};

// A real clip's stream search reads a few packets, or a few seconds' worth for a container that
// states nothing of its tracks; each is held until decoding takes it, and a packet can be a byte.
constexpr std::uint64_t kMaxSearchPackets = 10000;

}  // namespace

WorkBudget::WorkBudget(double seconds)
    : limited_(true), seconds_(seconds), ceiling_(seconds), cpu_start_(platform::current_thread_cpu_seconds()),
      wall_start_(std::chrono::steady_clock::now()), next_reading_(wall_start_ + kReadingInterval) {}

double WorkBudget::elapsed(std::chrono::steady_clock::time_point now) const {
    if (cpu_start_)
        if (const std::optional<double> cpu = platform::current_thread_cpu_seconds()) return *cpu - *cpu_start_;
    return std::chrono::duration<double>(now - wall_start_).count();
}

void WorkBudget::hold_to(double seconds) { ceiling_ = std::min(seconds, seconds_); }

bool WorkBudget::spent() {
    if (!limited_ || spent_) return spent_;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_reading_) return false;
    next_reading_ = now + kReadingInterval;
    spent_ = elapsed(now) > ceiling_;
    return spent_;
}

bool WorkBudget::spent_on_search_packet() {
    if (limited_ && ++search_packets_ > kMaxSearchPackets) spent_ = true;
    return spent();
}

}  // namespace tessalin
