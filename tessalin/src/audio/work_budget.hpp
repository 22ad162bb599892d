#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tessalin {

// What loading one clip may spend: the loading thread's processor time (wall time where the system
// does not count it per thread), and the packets that the stream search may read and hold. Polled
// from FFmpeg's read and interrupt callbacks and from the decoding loop; once spent it stays spent.
class WorkBudget {
public:
    // No budget: never spent.
    WorkBudget() = default;
    explicit WorkBudget(double seconds);

    // Until further notice, the budget counts as spent once `seconds` of it are: a phase whose work
    // goes on past a refused read is held to less than the whole. At most the whole budget.
    void hold_to(double seconds);

    // Whether the budget is spent. Cheap enough for every packet, which can be a byte: the thread's
    // processor time is read only every few milliseconds of wall time.
    bool spent();
    // The same, counting a packet of the stream search, which holds every packet it reads.
    bool spent_on_search_packet();
    bool was_spent() const { return spent_; }

private:
    double elapsed(std::chrono::steady_clock::time_point now) const;

    bool limited_ = false;
    bool spent_ = false;
    double seconds_ = 0;
    double ceiling_ = 0;
    std::optional<double> cpu_start_;
    std::chrono::steady_clock::time_point wall_start_;
    std::chrono::steady_clock::time_point next_reading_;
    std::uint64_t search_packets_ = 0;
};

}  // namespace tessalin
