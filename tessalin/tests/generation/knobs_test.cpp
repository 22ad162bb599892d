// The sampler knobs (once per process) and the loop knobs (once per call), read from a table
// standing in for the environment.

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "voxcpm2/model/loop_knobs.hpp"
#include "voxcpm2/model/sampler_knobs.hpp"

namespace tessalin {
namespace {

using Environment = std::map<std::string, std::string>;

// The lambda owns its own copy of the map, so the lookup outlives the caller's table; a name that
// is absent gives nullopt, which the knobs treat differently from a name set to the empty string.
platform::EnvironmentLookup table(Environment variables) {
    return [variables = std::move(variables)](const char* name) -> std::optional<std::string> {
        const auto found = variables.find(name);
        if (found == variables.end()) return std::nullopt;
        return found->second;
    };
}

// Each call parses a fresh table, never the process environment, so these cases do not touch the
// knobs shared by the process.
SamplerKnobs sampler(Environment variables) { return SamplerKnobs::from_env(table(std::move(variables))); }

TEST(SamplerKnobs, UnsetVariablesGiveTheDefaults) {
    const SamplerKnobs knobs = sampler({});
    EXPECT_FALSE(knobs.schedule.has_value());
    EXPECT_EQ(knobs.sway, 1.0);
    EXPECT_FALSE(knobs.log_vnorm);
    EXPECT_EQ(knobs.solver, OdeSolver::Euler);
}

// Commas split the list and white space around each piece is trimmed; a piece that does not parse
// as a whole is dropped. The result is reversed only when its first point is below its last: "0,
// 0.5, 1" becomes 1, 0.5, 0.
TEST(SamplerKnobs, ScheduleListsAreParsedTrimmedAndTurnedToFall) {
    struct Case {
        const char* text;
        std::vector<float> points;
    };
    const Case cases[] = {
        {"0, 0.5, 1", {1.0f, 0.5f, 0.0f}},               // written rising: reversed
        {"1,0.5,,x,0", {1.0f, 0.5f, 0.0f}},              // the empty piece and the letter are skipped
        {"0.3", {0.3f}},
        {"", {}},                                        // present, but empty
        {",,", {}},
        {"1,0.2,1", {1.0f, 0.2f, 1.0f}},                 // equal ends: kept as written
        {"1, 0.7, 0.9, 0", {1.0f, 0.7f, 0.9f, 0.0f}},    // not checked for order
        {"\u30000.25\u00A0,\t1e0\n", {1.0f, 0.25f}},     // Unicode white space around pieces
        {"+.5, 2E-1, 5., -0", {0.5f, 0.2f, 5.0f, -0.0f}},
        {"0.5 0.25, 1", {1.0f}},                         // a space inside a piece spoils it
        {"0x1p-1, 1", {1.0f}},                           // no hexadecimal notation
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const SamplerKnobs knobs = sampler({{"VOXCPM_SCHEDULE", c.text}});
        ASSERT_TRUE(knobs.schedule.has_value());
        EXPECT_EQ(*knobs.schedule, c.points);
    }
}

// Any comparison with NaN is false, so the first point is not taken as below the last and the list
// keeps its written order.
TEST(SamplerKnobs, ScheduleWithNanAtAnEndIsNotReversed) {
    const SamplerKnobs knobs = sampler({{"VOXCPM_SCHEDULE", "NaN, 0, 1"}});
    ASSERT_TRUE(knobs.schedule.has_value());
    ASSERT_EQ(knobs.schedule->size(), 3u);
    EXPECT_TRUE(std::isnan((*knobs.schedule)[0]));
    EXPECT_EQ((*knobs.schedule)[2], 1.0f);
}

TEST(SamplerKnobs, SwaySolverAndDiagnosticLine) {
    const double inf = std::numeric_limits<double>::infinity();
    struct SwayCase {
        const char* text;
        double sway;
    };
    // The whole text must parse as a number, with no space before or after; any failure falls back
    // to 1.0, while values beyond the range of double turn into infinity or zero.
    const SwayCase sways[] = {
        {"2", 2.0},      {" 2", 1.0},     {"2 ", 1.0},         {"abc", 1.0}, {"", 1.0},
        {"-0.5", -0.5},  {"+1.5e1", 15.0}, {"inf", inf},       {"1e400", inf}, {"1e-400", 0.0},
        {"0.1", 0.1},    {"1,5", 1.0},
    };
    for (const SwayCase& c : sways) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(sampler({{"VOXCPM_SWAY", c.text}}).sway, c.sway);
    }

    struct SolverCase {
        const char* text;
        OdeSolver solver;
    };
    // Only the exact lowercase names select a solver; any other text, including a different case
    // or a trailing space, gives Euler.
    const SolverCase solvers[] = {
        {"midpoint", OdeSolver::Midpoint}, {"ab2", OdeSolver::Ab2},    {"Midpoint", OdeSolver::Euler},
        {"midpoint ", OdeSolver::Euler},   {"AB2", OdeSolver::Euler},  {"euler", OdeSolver::Euler},
        {"", OdeSolver::Euler},
    };
    for (const SolverCase& c : solvers) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(sampler({{"VOXCPM_SOLVER", c.text}}).solver, c.solver);
    }

    // The diagnostic line is on whenever the variable is present, whatever its value, even "0"; a
    // longer name does not count.
    EXPECT_TRUE(sampler({{"VOXCPM_LOG_VNORM", ""}}).log_vnorm);
    EXPECT_TRUE(sampler({{"VOXCPM_LOG_VNORM", "0"}}).log_vnorm);
    EXPECT_FALSE(sampler({{"VOXCPM_LOG_VNORMX", "1"}}).log_vnorm);
}

#ifndef _WIN32
// setenv is POSIX only. The expectation of 3 holds only if nothing in this process read the shared
// knobs before this setenv.
TEST(SharedSamplerKnobs, AreReadOnceByTheFirstCallerAndFixedAfterwards) {
    ASSERT_EQ(setenv("VOXCPM_SWAY", "3", 1), 0);
    std::vector<const SamplerKnobs*> seen(8, nullptr);
    {
        std::vector<std::jthread> readers;
        // The inner block ends before the checks, so every jthread has been joined by its
        // destructor and each slot is written.
        for (auto& slot : seen) readers.emplace_back([&slot] { slot = &shared_sampler_knobs(); });
    }
    for (const SamplerKnobs* knobs : seen) EXPECT_EQ(knobs, seen.front());
    EXPECT_EQ(seen.front()->sway, 3.0);

    // After the first read, changing the environment neither makes a new object nor changes the
    // sway of the one already made.
    ASSERT_EQ(setenv("VOXCPM_SWAY", "5", 1), 0);
    EXPECT_EQ(&shared_sampler_knobs(), seen.front());
    EXPECT_EQ(shared_sampler_knobs().sway, 3.0);
}
#endif

// One leading plus at most, then ASCII decimal digits only, and the value must fit in 64 bits:
// 18446744073709551615 is accepted, one more is rejected.
TEST(ParseKnobCount, AcceptsAnOptionalPlusAndDigitsThatFit) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> value;
    };
    const Case cases[] = {
        {"+8", 8},
        {"0", 0},
        {"007", 7},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"8 ", std::nullopt},
        {" 8", std::nullopt},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {"x", std::nullopt},
        {"+", std::nullopt},
        {"++8", std::nullopt},
        {"8.0", std::nullopt},
        {"\u0668", std::nullopt},  // a digit, but not an ASCII one
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_knob_count(c.text), c.value);
    }
}

TEST(LoopKnobs, ProfileStopEveryAndForcedLength) {
    struct Case {
        const char* name;
        Environment variables;
        bool profile;
        std::uint64_t stop_every;
        std::optional<std::uint64_t> force_len;
    };
    // stop_every is 4 by default and 1 under profiling when the variable is unset or does not
    // parse; a value that parses wins over profiling, and 0 is raised to 1. The forced length
    // follows the count rules, so the empty string means none while 0 is kept.
    const Case cases[] = {
        {"defaults", {}, false, 4, std::nullopt},
        {"profile set empty", {{"VOXCPM_PROFILE", ""}}, true, 1, std::nullopt},
        {"plus sign", {{"VOXCPM_STOP_EVERY", "+8"}}, false, 8, std::nullopt},
        {"zero means every step", {{"VOXCPM_STOP_EVERY", "0"}}, false, 1, std::nullopt},
        {"trailing space", {{"VOXCPM_STOP_EVERY", "8 "}}, false, 4, std::nullopt},
        {"negative", {{"VOXCPM_STOP_EVERY", "-1"}}, false, 4, std::nullopt},
        {"letter under profile", {{"VOXCPM_STOP_EVERY", "x"}, {"VOXCPM_PROFILE", "1"}}, true, 1, std::nullopt},
        {"explicit beats profile", {{"VOXCPM_STOP_EVERY", "6"}, {"VOXCPM_PROFILE", "1"}}, true, 6, std::nullopt},
        {"forced length", {{"VOXCPM_FORCE_LEN", "20"}}, false, 4, 20},
        {"forced length zero", {{"VOXCPM_FORCE_LEN", "0"}}, false, 4, 0},
        {"forced length empty", {{"VOXCPM_FORCE_LEN", ""}}, false, 4, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LoopKnobs knobs = LoopKnobs::from_env(table(c.variables));
        EXPECT_EQ(knobs.profile, c.profile);
        EXPECT_EQ(knobs.stop_every, c.stop_every);
        EXPECT_EQ(knobs.force_len, c.force_len);
    }
}

// Without a forced length the bound is max_steps and the minimum is the given one; with one, both
// become the forced length capped by max_steps, so forcing 20 with max_steps 10 gives 10 for each.
TEST(LoopKnobs, ForcedLengthBoundsBothEndsByMaxSteps) {
    const LoopKnobs free_run;
    EXPECT_EQ(free_run.step_bound(500), 500u);
    EXPECT_EQ(free_run.min_length(2, 500), 2u);

    const LoopKnobs forced{.force_len = 20};
    EXPECT_EQ(forced.step_bound(500), 20u);
    EXPECT_EQ(forced.min_length(2, 500), 20u);
    EXPECT_EQ(forced.step_bound(10), 10u);
    EXPECT_EQ(forced.min_length(2, 10), 10u);
}

}  // namespace
}  // namespace tessalin
