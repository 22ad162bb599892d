/*
 * Tests `HazardTracker`, which is given each command's buffer accesses in turn and returns a
 * barrier before that command only when one of its ranges overlaps a range of the same buffer
 * accessed since the last barrier, and one of the two accesses writes. Buffers are plain integers
 * cast to `VkBuffer` handles, so no device is needed. The table test checks only whether a barrier
 * comes. The second test checks which stages the returned barrier says ran, and whether they
 * wrote, since the previous barrier.
 */
#include "vulkan/runtime/hazard_tracker.hpp"

#include <gtest/gtest.h>

namespace tessalin::vulkan {
namespace {

VkBuffer fake_buffer(std::uintptr_t id) { return reinterpret_cast<VkBuffer>(id); }

// Fields in order: the buffer range, whether it writes, and the stage, which defaults to compute.
TrackedAccess read(std::uintptr_t buffer, std::uint64_t offset, std::uint64_t size, Stage stage = Stage::Compute) {
    return {{fake_buffer(buffer), offset, size}, false, stage};
}
TrackedAccess write(std::uintptr_t buffer, std::uint64_t offset, std::uint64_t size, Stage stage = Stage::Compute) {
    return {{fake_buffer(buffer), offset, size}, true, stage};
}

// In "a barrier orders everything before it", the barrier before the third command also orders the
// write of buffer 2, so the later read of 2 needs none. In "reads since the barrier still count",
// the read after that barrier makes the next write need one.
TEST(HazardTracker, BarriersOnlyWhereAnOverlapInvolvesAWrite) {
    const struct {
        const char* what;
        std::vector<std::vector<TrackedAccess>> commands;
        std::vector<bool> barriers;  // before each command
    } cases[] = {
        {"read after read", {{read(1, 0, 64)}, {read(1, 0, 64)}}, {false, false}},
        {"read after write", {{write(1, 0, 64)}, {read(1, 32, 64)}}, {false, true}},
        {"write after read", {{read(1, 0, 64)}, {write(1, 60, 8)}}, {false, true}},
        {"write after write", {{write(1, 0, 64)}, {write(1, 0, 64)}}, {false, true}},
        {"disjoint ranges of one buffer", {{write(1, 0, 64)}, {write(1, 64, 64)}, {read(1, 128, 4)}},
         {false, false, false}},
        {"other buffers", {{write(1, 0, 64)}, {write(2, 0, 64)}, {read(3, 0, 64)}}, {false, false, false}},
        {"a command's own bindings", {{read(1, 0, 64), write(1, 0, 64)}}, {false}},
        {"a barrier orders everything before it",
         {{write(1, 0, 64)}, {write(2, 0, 64)}, {read(1, 0, 64)}, {read(2, 0, 64)}, {read(1, 0, 64)}},
         {false, false, true, false, false}},
        {"reads since the barrier still count", {{write(1, 0, 64)}, {read(1, 0, 64)}, {write(1, 0, 64)}},
         {false, true, true}},
        {"copies and dispatches", {{write(1, 0, 64, Stage::Transfer)}, {read(1, 0, 64)}, {write(1, 0, 4, Stage::Transfer)}},
         {false, true, true}},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh tracker, so no case's history leaks into the next.
        HazardTracker tracker;
        for (std::size_t i = 0; i < c.commands.size(); ++i)
            EXPECT_EQ(tracker.record(c.commands[i]).has_value(), c.barriers[i]) << c.what << ", command " << i;
    }
}

TEST(HazardTracker, TheBarrierCoversWhatRanSinceTheLastOne) {
    HazardTracker tracker;
    EXPECT_FALSE(tracker.record(std::vector{write(1, 0, 64, Stage::Transfer)}));
    EXPECT_FALSE(tracker.record(std::vector{read(2, 0, 64)}));
    // Since the start, a transfer wrote buffer 1 and a compute dispatch read buffer 2, so the
    // barrier names both stages but only transfer as a writer.
    auto barrier = tracker.record(std::vector{read(1, 0, 64)});
    ASSERT_TRUE(barrier);
    EXPECT_TRUE(barrier->transfer);
    EXPECT_TRUE(barrier->transfer_wrote);
    EXPECT_TRUE(barrier->compute);
    EXPECT_FALSE(barrier->compute_wrote);

    // The read of 2 came before the last barrier, which ordered it before this write.
    EXPECT_FALSE(tracker.record(std::vector{write(2, 0, 64)}));
    // Only the compute write of buffer 2 came after the last barrier, so transfer is absent.
    barrier = tracker.record(std::vector{read(2, 8, 8)});
    ASSERT_TRUE(barrier);
    EXPECT_TRUE(barrier->compute);
    EXPECT_TRUE(barrier->compute_wrote);
    EXPECT_FALSE(barrier->transfer);
}

}  // namespace
}  // namespace tessalin::vulkan
