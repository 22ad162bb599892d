/*
 * Tests Uploader, which writes a device buffer in chunks through staging memory, asking a producer
 * callback to fill each chunk given its offset into the target; finish follows write. One test
 * checks the offsets and sizes asked for, the bytes that land, and that nothing past the range
 * changes. The other checks that a producer's error stops the upload and is returned.
 */
#include "vulkan/runtime/staging.hpp"

#include <gtest/gtest.h>

#include "vulkan/support/buffers.hpp"
#include "vulkan/support/vulkan_harness.hpp"

namespace tessalin::vulkan {
namespace {

using testing::allocate_or_fail;
using testing::read_values;

// 7 * at alone repeats every 256 bytes, so every 4096-byte chunk would look alike. The at / 251
// term shifts it, so a chunk written at the wrong offset shows up.
std::byte pattern(std::uint64_t at) { return static_cast<std::byte>((at * 7 + at / 251) & 0xff); }

TEST(Uploader, FillsABufferManyChunksLong) {
    auto device = testing::test_device();
    auto stream = testing::make_stream(device);
    const std::uint64_t chunk = 4096;
    auto uploader = Uploader::create(*stream, chunk);
    ASSERT_TRUE(uploader.has_value()) << uploader.error().message();
    EXPECT_EQ(uploader->staging_bytes(), 2 * chunk);

    const std::uint64_t bytes = 10 * chunk + 1002;  // ten whole chunks and a partial one
    DeviceBuffer target = allocate_or_fail(*device, bytes + 2, MemoryKind::Device);
    // The two bytes past the written range keep 0xab, which catches writes past the end.
    stream->fill(target.view(), 0xabababab);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> asked;
    auto written = uploader->write(target.view().slice(0, bytes), [&](std::uint64_t offset, std::span<std::byte> out) {
        asked.emplace_back(offset, out.size());
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = pattern(offset + i);
        return Result<void>{};
    });
    ASSERT_TRUE(written.has_value()) << written.error().message();
    ASSERT_TRUE(uploader->finish().has_value());

    ASSERT_EQ(asked.size(), 11u);
    for (std::size_t i = 0; i < asked.size(); ++i) {
        EXPECT_EQ(asked[i].first, i * chunk);
        EXPECT_EQ(asked[i].second, i < 10 ? chunk : 1002u);
    }
    const auto got = read_values<std::byte>(*stream, target.view(), bytes + 2);
    for (std::uint64_t i = 0; i < bytes; ++i) ASSERT_EQ(got[i], pattern(i)) << "byte " << i;
    EXPECT_EQ(got[bytes], std::byte{0xab}) << "nothing past the range is written";
    EXPECT_EQ(stream->counters().bytes_uploaded, bytes);
    // At least one submission for each of the 11 chunks.
    EXPECT_GE(stream->counters().submissions, 11u);
}

TEST(Uploader, TheProducersErrorEndsTheUpload) {
    auto device = testing::test_device();
    auto stream = testing::make_stream(device);
    auto uploader = Uploader::create(*stream, 1024);
    ASSERT_TRUE(uploader.has_value());
    DeviceBuffer target = allocate_or_fail(*device, 8 * 1024, MemoryKind::Device);
    int calls = 0;
    auto written = uploader->write(target.view(), [&](std::uint64_t offset, std::span<std::byte>) -> Result<void> {
        ++calls;
        if (offset >= 2048) return std::unexpected(VoxCpmError::other("the weight file shrank"));
        return {};
    });
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().text(), "the weight file shrank");
    // Calls come at offsets 0, 1024 and 2048; the third fails, so no later chunk is asked for.
    EXPECT_EQ(calls, 3);
    // finish still succeeds after a failed write.
    EXPECT_TRUE(uploader->finish().has_value());
}

}  // namespace
}  // namespace tessalin::vulkan
