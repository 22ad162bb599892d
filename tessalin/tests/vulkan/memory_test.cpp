/*
 * Tests of the device's memory pool. Buffers of the Device kind are carved from a shared block at
 * aligned, disjoint offsets, with sizes rounded up to 4 bytes; freed ranges are reused, and
 * oversized requests get blocks of their own. Host-visible kinds are mapped, in separate blocks.
 * The tests also check that the per-device and global live byte counts fall back when buffers and
 * devices go, that a memory cap fails the same way as running out of device memory, and that
 * requests above the largest allocation fail without allocating.
 */
#include <gtest/gtest.h>

#include "vulkan/runtime/device.hpp"
#include "vulkan/runtime/memory.hpp"
#include "vulkan/runtime/memory_pool.hpp"
#include "vulkan/support/vulkan_harness.hpp"

namespace tessalin::vulkan {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

TEST(DeviceMemory, BuffersShareBlocksAlignedAndApart) {
    auto device = testing::make_test_device({});
    ASSERT_NE(device, nullptr);
    const std::uint64_t alignment = device->limits().min_storage_buffer_offset_alignment;
    std::vector<DeviceBuffer> buffers;
    for (std::uint64_t bytes : {4u, 6u, 100u, 4096u, 10000u, 1u}) {
        auto buffer = device->allocate(bytes, MemoryKind::Device);
        ASSERT_TRUE(buffer.has_value()) << buffer.error().message();
        // Sizes are rounded up to a whole number of 4-byte words: 6 becomes 8, 1 becomes 4, and
        // 100 stays 100.
        EXPECT_EQ(buffer->size(), (bytes + 3) / 4 * 4);
        EXPECT_EQ(buffer->view().offset % alignment, 0u);
        EXPECT_EQ(buffer->mapped(), nullptr);
        buffers.push_back(std::move(*buffer));
    }
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        EXPECT_EQ(buffers[i].view().buffer, buffers[0].view().buffer) << "one block holds them all";
        for (std::size_t j = i + 1; j < buffers.size(); ++j) EXPECT_FALSE(buffers[i].view().overlaps(buffers[j].view()));
    }
    // The six small buffers, about 14 KB in all, fit in one block, so exactly one block's bytes
    // are counted.
    EXPECT_EQ(device->allocated_bytes(), MemoryPool::kDeviceBlockBytes);

    // A freed range is taken again; a buffer larger than a block gets a block of its own size.
    const BufferView freed = buffers[2].view();
    // Assigning an empty buffer drops the old one and returns its 100-byte range to the block.
    buffers[2] = DeviceBuffer();
    // A request of the same size takes the freed range rather than new space after the last
    // buffer.
    auto again = device->allocate(100, MemoryKind::Device);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->view().buffer, freed.buffer);
    EXPECT_EQ(again->view().offset, freed.offset);
    auto large = device->allocate(MemoryPool::kDeviceBlockBytes + kMiB, MemoryKind::Device);
    ASSERT_TRUE(large.has_value());
    EXPECT_NE(large->view().buffer, freed.buffer);
    EXPECT_EQ(large->view().offset, 0u);
    // The first block plus the oversized one of block size + 1 MiB, sized to the request.
    EXPECT_GE(device->allocated_bytes(), 2 * MemoryPool::kDeviceBlockBytes + kMiB);

    // Host-visible kinds are mapped, in blocks of their own.
    auto upload = device->allocate(1000, MemoryKind::Upload);
    auto readback = device->allocate(1000, MemoryKind::Readback);
    ASSERT_TRUE(upload.has_value() && readback.has_value());
    EXPECT_NE(upload->mapped(), nullptr);
    EXPECT_NE(readback->mapped(), nullptr);
    EXPECT_NE(upload->view().buffer, readback->view().buffer);
    EXPECT_NE(upload->view().buffer, freed.buffer);
    readback->invalidate_for_host();
}

TEST(DeviceMemory, LiveBytesReturnToZeroWhenEverythingIsDropped) {
    // Taken before this device exists, so memory held elsewhere, such as by the shared test
    // device, cancels out of the comparisons.
    const std::uint64_t before = device_memory_in_use();
    {
        auto device = testing::make_test_device({});
        ASSERT_NE(device, nullptr);
        std::vector<DeviceBuffer> buffers;
        for (MemoryKind kind : {MemoryKind::Device, MemoryKind::Upload, MemoryKind::Readback, MemoryKind::Device}) {
            auto buffer = device->allocate(3 * kMiB, kind);
            ASSERT_TRUE(buffer.has_value()) << buffer.error().message();
            buffers.push_back(std::move(*buffer));
        }
        EXPECT_GT(device->allocated_bytes(), 0u);
        EXPECT_EQ(device_memory_in_use(), before + device->allocated_bytes());
        buffers.clear();
        EXPECT_EQ(device->allocated_bytes(), 0u) << "a block goes with its last buffer";
        EXPECT_EQ(device_memory_in_use(), before);
        // Destroyed before the device at the end of the scope; the check after the scope sees that
        // its bytes return as well.
        auto kept = device->allocate(kMiB, MemoryKind::Device);
        ASSERT_TRUE(kept.has_value());
        EXPECT_GT(device_memory_in_use(), before);
    }
    EXPECT_EQ(device_memory_in_use(), before);
}

TEST(DeviceMemory, TheCapFailsAsTheDeviceRunningOutOfMemory) {
    const std::uint64_t before = device_memory_in_use();
    {
        auto device = testing::make_test_device({.memory_cap = 4 * kMiB});
        ASSERT_NE(device, nullptr);
        // Under the cap a block is only as large as the buffer.
        auto first = device->allocate(3 * kMiB, MemoryKind::Device);
        ASSERT_TRUE(first.has_value()) << first.error().message();
        EXPECT_LE(device->allocated_bytes(), 4 * kMiB);
        // 3 MiB already held plus 2 MiB more exceeds the 4 MiB cap.
        auto second = device->allocate(2 * kMiB, MemoryKind::Device);
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().kind(), VoxCpmError::Kind::Other);
        EXPECT_EQ(second.error().text(),
                  "allocating device memory: the Vulkan device ran out of memory (VK_ERROR_OUT_OF_DEVICE_MEMORY)");
        // Half a MiB in a block of its own kind keeps the total at 3.5 MiB, under the cap.
        auto small = device->allocate(kMiB / 2, MemoryKind::Upload);
        EXPECT_TRUE(small.has_value()) << "what fits under the cap is still given";
    }
    EXPECT_EQ(device_memory_in_use(), before);
}

TEST(DeviceMemory, NoBufferLargerThanTheLargestAllocation) {
    // The shared test device may already hold blocks, so only the change in its count is checked.
    auto device = testing::test_device();
    const std::uint64_t before = device->allocated_bytes();
    const std::uint64_t largest = device->limits().max_memory_allocation_size;
    // Four bytes over the limit, one word past it.
    auto buffer = device->allocate(largest + 4, MemoryKind::Device);
    ASSERT_FALSE(buffer.has_value());
    EXPECT_NE(buffer.error().text().find("larger than the Vulkan device's largest allocation"), std::string::npos)
        << buffer.error().text();
    // A refused request leaves no block behind.
    EXPECT_EQ(device->allocated_bytes(), before);
}

}  // namespace
}  // namespace tessalin::vulkan
