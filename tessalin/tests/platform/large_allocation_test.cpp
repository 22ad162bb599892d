// Large allocations: page-aligned, zero on first read, writable to the last byte, released.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/large_allocation.hpp"

namespace tessalin::platform {
namespace {

TEST(LargeAllocation, IsAlignedZeroAndWritableOverItsWholeLength) {
    // Each size falls off a 4096-byte multiple (1, 4097, 3 MiB plus 5), so the last byte read and
    // written lies in a page that is only partly requested.
    for (const std::size_t bytes : {std::size_t{1}, std::size_t{4097}, (std::size_t{3} << 20) + 5}) {
        auto* data = static_cast<unsigned char*>(allocate_large(bytes));
        ASSERT_NE(data, nullptr) << bytes;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data) % 4096, 0u) << bytes;
        EXPECT_EQ(data[0], 0);
        EXPECT_EQ(data[bytes - 1], 0);
        std::memset(data, 0xab, bytes);
        EXPECT_EQ(data[bytes - 1], 0xab);
        release_large_allocation(data, bytes);
    }
    // A zero-byte request yields null, and releasing null with length zero is called to show it
    // returns normally.
    EXPECT_EQ(allocate_large(0), nullptr);
    release_large_allocation(nullptr, 0);
}

}  // namespace
}  // namespace tessalin::platform
