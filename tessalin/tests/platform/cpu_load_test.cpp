#include "platform/cpu_load.hpp"

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

namespace tessalin::platform {
namespace {

// Spinning for a while shows in this process's counter and in the processors' busy time (kept
// in clock ticks, so only roughly).
TEST(CpuLoad, CountersGrowWithThisProcessesWork) {
    const auto before = read_cpu_times();
    if (!before) GTEST_SKIP() << "no processor time counters here";
    // Until this process has had a fifth of a second of processor time (on a busy machine that
    // takes longer than a fifth of a second).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::optional<CpuTimeReading> after = before;
    volatile unsigned sink = 0;
    while (after && after->process_seconds - before->process_seconds < 0.2 && std::chrono::steady_clock::now() < give_up) {
        for (int i = 0; i < 100000; ++i) sink = sink + 1;
        after = read_cpu_times();
    }
    ASSERT_TRUE(after.has_value());
    EXPECT_GE(after->process_seconds - before->process_seconds, 0.2);
    EXPECT_GT(after->busy_seconds - before->busy_seconds, 0.1);
}

}  // namespace
}  // namespace tessalin::platform
