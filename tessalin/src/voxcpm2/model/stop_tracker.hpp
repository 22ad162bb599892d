#pragma once

// The stop bookkeeping of the generation loop, on the host: which steps' stop-head logits are
// waiting to be read back, when they are read, and where each sequence ends. Reading logits
// back waits for the device, so they are read in groups: every `stop_every` steps once the
// minimum length is passed, and at the last step. Steps at or below the minimum length can
// never stop a sequence and are dropped unread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tessalin {

class StopTracker {
public:
    StopTracker(std::size_t batch, std::uint64_t max_steps, std::uint64_t bound, std::uint64_t min_len,
                std::uint64_t stop_every);

    // What happens to the queue after a step.
    struct QueueUpdate {
        bool emptied = false;                // the queued logits are no longer needed after this
        std::vector<std::uint64_t> readable;  // of them, the steps to read back now, in order
    };

    // Step `step` has queued its logits. The caller reads back the `readable` steps and
    // reports each with `record`; the other queued logits are dropped unread.
    QueueUpdate after_step(std::uint64_t step);

    // A decision for logits that are not finite numbers: no decision at all.
    static constexpr std::int64_t kNotFinite = -1;

    // The stop decisions of `step`, one per sequence (1 = stop, kNotFinite = unreadable). A
    // sequence stops at its earliest reported stop; its length is step + 1. False when a
    // sequence still running got kNotFinite: its end cannot be known.
    [[nodiscard]] bool record(std::uint64_t step, std::span<const std::int64_t> decisions);

    std::uint64_t running() const;
    bool all_finished() const { return running() == 0; }

    // The final length of every sequence after `generated` steps.
    std::vector<std::uint64_t> lengths(std::uint64_t generated) const;

private:
    std::uint64_t bound_;
    std::uint64_t min_len_;
    std::uint64_t stop_every_;
    std::vector<std::uint64_t> pending_;
    std::vector<bool> finished_;
    std::vector<std::uint64_t> lengths_;
};

}  // namespace tessalin
