// The host's part of the prefill: the input checks, the caches' capacity, the seed positions and
// the padding mask of a right-padded batch.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "voxcpm2/model/prefill_plan.hpp"

namespace tessalin {
namespace {

using Lengths = std::optional<std::vector<std::uint64_t>>;

TEST(PrefillPlan, RefusesInputsWithoutPositionsAndLengthsThatDoNotFitTheBatch) {
    struct Case {
        std::vector<std::int64_t> sizes;
        Lengths lengths;
        std::string message;
    };
    const std::vector<Case> cases{
        {{4}, std::nullopt, "the model inputs hold no positions"},
        {{2, 0}, std::nullopt, "the model inputs hold no positions"},
        {{2, 5}, std::vector<std::uint64_t>{5}, "prefill lengths name 1 rows for a batch of 2"},
        {{2, 5}, std::vector<std::uint64_t>{5, 0}, "a prefill length of 0 lies outside the 5 prompt positions"},
        {{2, 5}, std::vector<std::uint64_t>{6, 5}, "a prefill length of 6 lies outside the 5 prompt positions"},
    };
    for (const Case& c : cases) {
        auto plan = plan_prefill(c.sizes, 10, 8, c.lengths);
        ASSERT_FALSE(plan) << c.message;
        EXPECT_EQ(plan.error().kind(), VoxCpmError::Kind::Other);
        EXPECT_EQ(plan.error().message(), c.message);
    }
}

TEST(PrefillPlan, CapacitySeedPositionsAndPadding) {
    // The larger of the model's length and the prompt with every step it may add.
    EXPECT_EQ(plan_prefill(std::vector<std::int64_t>{1, 5}, 10, 8, std::nullopt)->capacity, 15u);
    EXPECT_EQ(plan_prefill(std::vector<std::int64_t>{1, 5}, 10, 8192, std::nullopt)->capacity, 8192u);

    const auto whole = plan_prefill(std::vector<std::int64_t>{2, 4}, 2, 0, std::nullopt);
    ASSERT_TRUE(whole);
    EXPECT_FALSE(whole->padded());
    EXPECT_EQ(whole->seed_position(0), 3u);
    EXPECT_EQ(whole->seed_position(1), 3u);
    // Lengths that all reach the end pad nothing.
    EXPECT_FALSE(plan_prefill(std::vector<std::int64_t>{2, 4}, 2, 0, std::vector<std::uint64_t>{4, 4})->padded());

    const auto padded = plan_prefill(std::vector<std::int64_t>{2, 4}, 2, 0, std::vector<std::uint64_t>{4, 2});
    ASSERT_TRUE(padded);
    EXPECT_TRUE(padded->padded());
    EXPECT_EQ(padded->capacity, 6u);
    EXPECT_EQ(padded->seed_position(0), 3u);
    EXPECT_EQ(padded->seed_position(1), 1u);
    // Only the second row's prompt positions 2 and 3; the positions the steps fill stay open.
    EXPECT_EQ(padded->padding_mask(), (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0}));
}

}  // namespace
}  // namespace tessalin
