#include "parallel/free_core_gauge.hpp"

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

namespace tessalin::parallel {
namespace {

using platform::CpuTimeReading;

TEST(FreeCores, OthersLoadOverTheIntervalTakesWholeCores) {
    struct Case {
        double busy;     // all processors' busy seconds in the interval
        double process;  // this process's seconds in it
        double wall;
        std::size_t cores;
        std::size_t expected;
    };
    for (const Case c : {
             Case{0.0, 0.0, 1.0, 8, 8},    // idle machine
             Case{8.0, 8.0, 1.0, 8, 8},    // only we run, on every core
             Case{2.0, 0.0, 1.0, 8, 6},    // two other programs spinning
             Case{6.0, 4.0, 1.0, 8, 6},    // two others beside our four threads
             Case{4.0, 0.0, 1.0, 8, 4},    // four others
             Case{0.49, 0.0, 1.0, 8, 8},   // under half a core: nothing taken
             Case{0.5, 0.0, 1.0, 8, 7},    // half a core counts as one
             Case{1.2, 0.0, 0.5, 8, 6},    // 2.4 cores over half a second
             Case{9.0, 0.0, 1.0, 8, 1},    // more than the machine: one thread still runs
             Case{1.0, 0.0, 1.0, 2, 1},    // a two-core machine with one busy program
             Case{1.0, 2.0, 1.0, 4, 4},    // counters that disagree (ticks against exact time)
             Case{1.0, 0.0, 0.0, 4, 4},    // no time has passed
         }) {
        const CpuTimeReading before{100.0, 10.0};
        const CpuTimeReading after{100.0 + c.busy, 10.0 + c.process};
        EXPECT_EQ(free_cores_between(before, after, c.wall, c.cores), c.expected)
            << "busy " << c.busy << " process " << c.process << " wall " << c.wall << " cores " << c.cores;
    }
}

TEST(FreeCoreGauge, ReadsAgainOncePerIntervalAndFallsBackToAllCores) {
    using Clock = FreeCoreGauge::Clock;
    std::optional<CpuTimeReading> next = CpuTimeReading{0.0, 0.0};
    int reads = 0;
    FreeCoreGauge gauge(
        8,
        [&] {
            ++reads;
            return next;
        },
        std::chrono::milliseconds(100));
    EXPECT_EQ(reads, 1);  // the baseline
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(gauge.free_cores(start), 8u);  // within the first interval
    EXPECT_EQ(reads, 1);

    // Three other programs over about half a second.
    next = CpuTimeReading{1.5, 0.0};
    EXPECT_EQ(gauge.free_cores(start + std::chrono::milliseconds(500)), 5u);
    EXPECT_EQ(reads, 2);
    next = CpuTimeReading{100.0, 0.0};  // not read again within the interval
    EXPECT_EQ(gauge.free_cores(start + std::chrono::milliseconds(550)), 5u);
    EXPECT_EQ(reads, 2);

    // The counters cannot be read: every core counts as free, and the next good reading only
    // sets a new baseline.
    next = std::nullopt;
    EXPECT_EQ(gauge.free_cores(start + std::chrono::milliseconds(700)), 8u);
    next = CpuTimeReading{200.0, 0.0};
    EXPECT_EQ(gauge.free_cores(start + std::chrono::milliseconds(900)), 8u);
    next = CpuTimeReading{200.2, 0.0};
    EXPECT_EQ(gauge.free_cores(start + std::chrono::milliseconds(1100)), 7u);
}

TEST(FreeCoreGauge, WithoutCountersEveryCoreIsFree) {
    FreeCoreGauge gauge(4, [] { return std::optional<CpuTimeReading>{}; }, std::chrono::milliseconds(1));
    EXPECT_EQ(gauge.free_cores(FreeCoreGauge::Clock::now() + std::chrono::seconds(1)), 4u);
}

}  // namespace
}  // namespace tessalin::parallel
