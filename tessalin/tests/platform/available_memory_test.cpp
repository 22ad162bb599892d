// The memory the system reports as available, and how /proc/meminfo is read for it.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "platform/available_memory.hpp"

namespace tessalin::platform {
namespace {

TEST(AvailableMemory, ReadsMemAvailableFromMeminfoInBytes) {
    const struct {
        const char* text;
        std::optional<std::uint64_t> bytes;
    } cases[] = {
        {"MemTotal:       24000000 kB\nMemFree:          900000 kB\nMemAvailable:   13738212 kB\nBuffers: 5 kB\n",
         std::uint64_t{13738212} * 1024},
        {"MemAvailable: 0 kB", 0},
        {"MemTotal:       24000000 kB\nMemFree:          900000 kB\n", std::nullopt},  // kernels before 3.14
        {"MemAvailable:   lots kB\n", std::nullopt},
        {"MemAvailable:   12 MB\n", std::nullopt},
        {"MemAvailable:   18446744073709551 kB\n", std::nullopt},  // more bytes than 64 bits hold
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(mem_available_from_meminfo(c.text), c.bytes) << c.text;
}

#if defined(__linux__) || defined(_WIN32)
TEST(AvailableMemory, TheSystemReportsSomeMemory) {
    const std::optional<std::uint64_t> bytes = available_physical_memory();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_GT(*bytes, 0u);
}
#endif

}  // namespace
}  // namespace tessalin::platform
