/*
 * Tracks when each row of a batched generation finishes. after_step queues every step and says
 * when the queued stop decisions may be read, and which of them. record applies the decisions read
 * for one step. running and lengths report the outcome. after_step is called once per step, and
 * record only for steps it returned as readable.
 */
#include "voxcpm2/model/stop_tracker.hpp"

#include <algorithm>

namespace tessalin {

StopTracker::StopTracker(std::size_t batch, std::uint64_t max_steps, std::uint64_t bound, std::uint64_t min_len,
                         std::uint64_t stop_every)
    : bound_(bound), min_len_(min_len), stop_every_(std::max<std::uint64_t>(stop_every, 1)), finished_(batch, false),
      lengths_(batch, max_steps) {}

StopTracker::QueueUpdate StopTracker::after_step(std::uint64_t step) {
    pending_.push_back(step);
    QueueUpdate update;
    // A check happens on the last step, or once past min_len when stop_every steps are queued.
    // Only queued steps above min_len are readable. Example: stop_every 4, min_len 2: after steps
    // 0 to 3 only step 3 is returned.
    const bool check = step + 1 == bound_ || (step > min_len_ && pending_.size() >= stop_every_);
    if (check) {
        for (std::uint64_t queued : pending_)
            if (queued > min_len_) update.readable.push_back(queued);
    }
    // A full queue is emptied even without a check, dropping those steps unread.
    if (check || pending_.size() >= stop_every_) {
        update.emptied = true;
        pending_.clear();
    }
    return update;
}

bool StopTracker::record(std::uint64_t step, std::span<const std::int64_t> decisions) {
    bool readable = true;
    for (std::size_t b = 0; b < finished_.size() && b < decisions.size(); ++b) {
        if (finished_[b]) continue;
        // A non-finite decision marks the step unreadable, but the loop still goes on to the other
        // rows.
        if (decisions[b] == kNotFinite) readable = false;
        if (decisions[b] != 1) continue;
        finished_[b] = true;
        lengths_[b] = step + 1;
    }
    return readable;
}

std::uint64_t StopTracker::running() const {
    return static_cast<std::uint64_t>(std::count(finished_.begin(), finished_.end(), false));
}

std::vector<std::uint64_t> StopTracker::lengths(std::uint64_t generated) const {
    std::vector<std::uint64_t> out = lengths_;
    for (std::size_t b = 0; b < out.size(); ++b)
        if (!finished_[b] || out[b] > generated) out[b] = generated;
    return out;
}

}  // namespace tessalin
