// The solver's time schedule and the flow time and step size of each of its intervals.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "voxcpm2/model/time_schedule.hpp"

namespace tessalin {
namespace {

TimeSchedule schedule_of(const SamplerKnobs& knobs, std::uint64_t solver_steps) {
    auto schedule = time_schedule(knobs, solver_steps);
    EXPECT_TRUE(schedule.has_value()) << schedule.error().message();
    return schedule.value_or(TimeSchedule{});
}

TEST(TimeSchedule, SevenStepsWithTheDefaultSway) {
    const TimeSchedule schedule = schedule_of(SamplerKnobs{}, 7);
    const std::vector<double> expected = {1.0, 0.936807, 0.862455, 0.766347, 0.638974, 0.472397, 0.260642, 0.0};
    ASSERT_EQ(schedule.points.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(schedule.points[i], expected[i], 5e-7) << i;
    EXPECT_EQ(schedule.points.front(), 1.0f);
    EXPECT_EQ(schedule.points.back(), 0.0f);
    EXPECT_EQ(schedule.zero_init_steps, 1u);

    // The first interval only advances the time; the six others evaluate at the inner points,
    // each stepping to the next point, the last one reaching 0.
    const std::vector<SolverInterval> intervals = solver_intervals(schedule);
    ASSERT_EQ(intervals.size(), 7u);
    EXPECT_FALSE(intervals[0].evaluates);
    EXPECT_EQ(intervals[0].t, 1.0);
    EXPECT_EQ(intervals[0].dt, static_cast<double>(1.0f - schedule.points[1]));
    for (std::size_t k = 1; k <= 7; ++k) {
        const SolverInterval& interval = intervals[k - 1];
        EXPECT_EQ(interval.k, k);
        EXPECT_NEAR(interval.t, expected[k - 1], 1e-6) << k;
        EXPECT_NEAR(interval.dt, expected[k - 1] - expected[k], 1e-6) << k;
        EXPECT_EQ(interval.evaluates, k > 1) << k;
    }
    EXPECT_NEAR(intervals.back().t - intervals.back().dt, 0.0, 1e-7);
}

TEST(TimeSchedule, IntervalsStepFromPointToPointAfterTheZeroInitOnes) {
    // Any schedule, rising parts included: each interval starts at its point (as a double) and
    // steps to the next one; the first `zero_init_steps` intervals do not evaluate.
    const TimeSchedule schedule{{1.0f, 0.7f, 0.3f, 0.4f, 0.1f, 0.0f}, 2};
    const std::vector<SolverInterval> intervals = solver_intervals(schedule);
    ASSERT_EQ(intervals.size(), 5u);
    for (std::size_t k = 1; k <= 5; ++k) {
        const double from = schedule.points[k - 1];
        const double to = schedule.points[k];
        EXPECT_NEAR(intervals[k - 1].t, from, 1e-15) << k;
        EXPECT_NEAR(intervals[k - 1].dt, from - to, 1e-15) << k;
        EXPECT_EQ(intervals[k - 1].evaluates, k > 2) << k;
    }
    // The first step size is the difference of the two floats, rounded as a float.
    EXPECT_EQ(intervals[0].dt, static_cast<double>(1.0f - 0.7f));
}

TEST(TimeSchedule, ZeroSwayGivesTheUniformSchedule) {
    SamplerKnobs knobs;
    knobs.sway = 0.0;
    const TimeSchedule schedule = schedule_of(knobs, 4);
    EXPECT_EQ(schedule.points, (std::vector<float>{1.0f, 0.75f, 0.5f, 0.25f, 0.0f}));
}

TEST(TimeSchedule, ZeroInitCountGrowsWithTheStepCount) {
    struct Case {
        std::uint64_t solver_steps;
        std::uint64_t zero_init;
    };
    const Case cases[] = {{1, 1}, {7, 1}, {48, 1}, {49, 2}, {73, 2}, {74, 3}, {98, 3}, {99, 4}};
    for (const Case& c : cases) {
        const TimeSchedule schedule = schedule_of(SamplerKnobs{}, c.solver_steps);
        EXPECT_EQ(schedule.points.size(), c.solver_steps + 1);
        EXPECT_EQ(schedule.zero_init_steps, c.zero_init) << c.solver_steps;
    }
}

TEST(TimeSchedule, OneStepIsOnlyTheZeroInitInterval) {
    const std::vector<SolverInterval> intervals = solver_intervals(schedule_of(SamplerKnobs{}, 1));
    ASSERT_EQ(intervals.size(), 1u);
    EXPECT_FALSE(intervals[0].evaluates);
    EXPECT_EQ(intervals[0].t, 1.0);
    EXPECT_EQ(intervals[0].dt, 1.0);
}

TEST(TimeSchedule, AGivenScheduleIsUsedAsWrittenWithoutSway) {
    SamplerKnobs knobs;
    knobs.schedule = std::vector<float>{1.0f, 0.5f, 0.0f};
    knobs.sway = 2.0;
    const TimeSchedule schedule = schedule_of(knobs, 80);  // the step count is not used either
    EXPECT_EQ(schedule.points, *knobs.schedule);
    EXPECT_EQ(schedule.zero_init_steps, 1u);

    const std::vector<SolverInterval> intervals = solver_intervals(schedule);
    ASSERT_EQ(intervals.size(), 2u);
    EXPECT_FALSE(intervals[0].evaluates);
    EXPECT_TRUE(intervals[1].evaluates);
    EXPECT_EQ(intervals[1].t, 0.5);
    EXPECT_EQ(intervals[1].dt, 0.5);
}

TEST(TimeSchedule, FewerThanTwoPointsAreAnErrorNamingTheSetting) {
    struct Case {
        const char* name;
        std::optional<std::vector<float>> given;
        std::uint64_t solver_steps;
        const char* setting;
    };
    const Case cases[] = {
        {"empty schedule", std::vector<float>{}, 7, "VOXCPM_SCHEDULE"},
        {"one point", std::vector<float>{0.3f}, 7, "VOXCPM_SCHEDULE"},
        {"no solver steps", std::nullopt, 0, "solver_steps"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SamplerKnobs knobs;
        knobs.schedule = c.given;
        const auto schedule = time_schedule(knobs, c.solver_steps);
        ASSERT_FALSE(schedule.has_value());
        EXPECT_EQ(schedule.error().kind(), VoxCpmError::Kind::InvalidConfig);
        EXPECT_NE(schedule.error().message().find(c.setting), std::string::npos) << schedule.error().message();
    }
    // A schedule that never went through time_schedule still gives no interval to index past.
    EXPECT_TRUE(solver_intervals(TimeSchedule{{0.3f}, 1}).empty());
    EXPECT_TRUE(solver_intervals(TimeSchedule{}).empty());
}

}  // namespace
}  // namespace tessalin
