#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "voxcpm2/model/stop_tracker.hpp"

namespace tessalin {
namespace {

struct Outcome {
    std::vector<std::uint64_t> lengths;
    std::uint64_t generated = 0;
    std::vector<std::uint64_t> read;  // every step read back, in order
};

// Drives the tracker the way the generation loop does, with `stops(step, row)` as the stop head.
Outcome drive(std::size_t batch, std::uint64_t max_steps, std::uint64_t bound, std::uint64_t min_len,
          std::uint64_t stop_every, const std::function<bool(std::uint64_t, std::size_t)>& stops) {
    StopTracker tracker(batch, max_steps, bound, min_len, stop_every);
    Outcome run;
    for (std::uint64_t step = 0; step < bound; ++step) {
        ++run.generated;
        const auto update = tracker.after_step(step);
        for (std::uint64_t read : update.readable) {
            run.read.push_back(read);
            std::vector<std::int64_t> decisions(batch);
            for (std::size_t b = 0; b < batch; ++b) decisions[b] = stops(read, b) ? 1 : 0;
            EXPECT_TRUE(tracker.record(read, decisions));
        }
        if (update.emptied && tracker.all_finished()) break;
    }
    run.lengths = tracker.lengths(run.generated);
    return run;
}

TEST(StopTracker, ReadsInGroupsAndKeepsTheEarliestStop) {
    // One sequence whose stop head first says stop at step 9: checks at steps 3, 7 and 11
    // (steps 0 to 2 dropped unread); the check at 11 finds step 9's stop.
    const Outcome run = drive(1, 500, 500, 2, 4, [](std::uint64_t step, std::size_t) { return step >= 9; });
    EXPECT_EQ(run.read, (std::vector<std::uint64_t>{3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(run.lengths, (std::vector<std::uint64_t>{10}));
    EXPECT_EQ(run.generated, 12u);
}

TEST(StopTracker, StopsAtOrBelowTheMinimumLengthAreNeverSeen) {
    const Outcome early = drive(1, 500, 500, 2, 4, [](std::uint64_t step, std::size_t) { return step >= 1; });
    EXPECT_EQ(early.lengths, (std::vector<std::uint64_t>{4}));  // the first readable step is 3
    // Every step is checked with stop_every 1, so the loop ends at the stop's own step.
    const Outcome each = drive(1, 500, 500, 2, 1, [](std::uint64_t step, std::size_t) { return step >= 6; });
    EXPECT_EQ(each.lengths, (std::vector<std::uint64_t>{7}));
    EXPECT_EQ(each.generated, 7u);
}

TEST(StopTracker, EachSequenceKeepsItsOwnStop) {
    const Outcome run = drive(2, 500, 500, 2, 4, [](std::uint64_t step, std::size_t row) {
        return step >= (row == 0 ? 5u : 9u);
    });
    EXPECT_EQ(run.lengths, (std::vector<std::uint64_t>{6, 10}));
    EXPECT_EQ(run.generated, 12u);
}

TEST(StopTracker, ASequenceThatNeverStopsGetsTheStepsRun) {
    const Outcome run = drive(2, 500, 30, 2, 4, [](std::uint64_t step, std::size_t row) { return row == 0 && step >= 5; });
    EXPECT_EQ(run.lengths, (std::vector<std::uint64_t>{6, 30}));
    EXPECT_EQ(run.generated, 30u);
}

TEST(StopTracker, OnlyARunningSequenceNeedsReadableLogits) {
    constexpr std::int64_t unreadable = StopTracker::kNotFinite;
    StopTracker tracker(2, 500, 500, 2, 1);
    EXPECT_TRUE(tracker.record(3, std::vector<std::int64_t>{1, 0}));
    // The first sequence has ended: what its logits say after that changes nothing.
    EXPECT_TRUE(tracker.record(4, std::vector<std::int64_t>{unreadable, 0}));
    EXPECT_FALSE(tracker.record(5, std::vector<std::int64_t>{unreadable, unreadable}));
    EXPECT_EQ(tracker.lengths(6), (std::vector<std::uint64_t>{4, 6}));
}

TEST(StopTracker, AForcedLengthReadsNothingBack) {
    // VOXCPM_FORCE_LEN 20: bound and minimum length are both 20.
    const Outcome run = drive(1, 500, 20, 20, 4, [](std::uint64_t, std::size_t) { return true; });
    EXPECT_TRUE(run.read.empty());
    EXPECT_EQ(run.lengths, (std::vector<std::uint64_t>{20}));
}

}  // namespace
}  // namespace tessalin
