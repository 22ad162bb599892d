/*
 * Checks the arithmetic that sizes the key and value memory of the language models and the check
 * that compares that need with the memory the system reports. key_value_bytes multiplies its six
 * sizes by 2, for keys and values, and saturates at the largest uint64 instead of wrapping.
 * check_generation_memory passes when the need fits or when nothing is reported as available;
 * otherwise it fails with a message that gives both amounts in decimal units.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "voxcpm2/model/generation_memory.hpp"

namespace tessalin {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(GenerationMemory, KeyValueBytesSaturateInsteadOfWrapping) {
    // 24 layers of [1, 2, 8192, 64] bf16 keys and values.
    EXPECT_EQ(key_value_bytes(24, 1, 2, 8192, 64, 2), std::uint64_t{2} * 24 * 2 * 8192 * 64 * 2);
    // Zero layers need zero bytes, whatever the other sizes.
    EXPECT_EQ(key_value_bytes(0, 8, 2, 8192, 64, 2), 0u);
    // The product of 2^40 layers by 2^20 positions and the rest far exceeds 64 bits, so the result
    // sticks at the maximum.
    EXPECT_EQ(key_value_bytes(std::uint64_t{1} << 40, 8, 2, std::uint64_t{1} << 20, 64, 4), kMax);
    EXPECT_EQ(saturating_add(kMax - 1, 2), kMax);
    EXPECT_EQ(saturating_mul(std::uint64_t{1} << 32, std::uint64_t{1} << 32), kMax);
}

TEST(GenerationMemory, ANeedAboveWhatIsAvailableFails) {
    // A need exactly equal to what is available still passes.
    EXPECT_TRUE(check_generation_memory(5'000'000'000, 5'000'000'000).has_value());
    EXPECT_TRUE(check_generation_memory(kMax, std::nullopt).has_value());  // the system does not say

    // The amounts are rounded to one decimal of 10^9 or 10^6 bytes: 10 480 000 000 bytes prints as
    // 10.5 GB.
    const struct {
        std::uint64_t needed;
        std::uint64_t available;
        const char* message;
    } cases[] = {
        {10'480'000'000, 6'200'000'000,
         "this generation needs 10.5 GB of memory for the keys and values of its language models, but only 6.2 GB "
         "are available"},
        {900'000'000, 45'000'000,
         "this generation needs 900.0 MB of memory for the keys and values of its language models, but only 45.0 MB "
         "are available"},
    };
    for (const auto& c : cases) {
        auto checked = check_generation_memory(c.needed, c.available);
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().kind(), VoxCpmError::Kind::Other);
        EXPECT_EQ(checked.error().message(), c.message);
    }
}

}  // namespace
}  // namespace tessalin
