/*
 * Checks that the device survey finds llvmpipe as a CPU-type device with the features, limits and
 * API version the model's Vulkan path needs. It also checks how device choice treats it: the
 * default setting never picks it, the best-Vulkan setting picks some device, and asking for its
 * index picks it.
 */
#include <gtest/gtest.h>

#include "vulkan/runtime/device_choice.hpp"
#include "vulkan/runtime/instance.hpp"
#include "vulkan/support/vulkan_harness.hpp"

namespace tessalin::vulkan {
namespace {

TEST(Survey, FindsTheSoftwareDeviceWithWhatTheModelNeeds) {
    DeviceSurvey survey = survey_devices(testing::collecting_sink());
    // The failure is streamed only when the assertion fails, which is when the optional holds a
    // message.
    ASSERT_FALSE(survey.failure) << *survey.failure;
    ASSERT_NE(survey.instance, nullptr);
    const PhysicalDeviceInfo* llvmpipe = nullptr;
    for (const PhysicalDeviceInfo& device : survey.devices)
        if (device.name.find("llvmpipe") != std::string::npos) llvmpipe = &device;
    ASSERT_NE(llvmpipe, nullptr) << "no llvmpipe among " << survey.devices.size() << " devices";

    EXPECT_EQ(llvmpipe->type, DeviceType::Cpu);
    EXPECT_TRUE(llvmpipe->storage_buffer_16bit);
    EXPECT_TRUE(llvmpipe->compute_queue);
    // Vulkan packs the major version at bit 22 and the minor at bit 12, so this bound is API
    // version 1.1.0.
    EXPECT_GE(llvmpipe->api_version, (1u << 22) | (1u << 12));
    EXPECT_FALSE(unusable_reason(*llvmpipe));
    EXPECT_NE(llvmpipe->driver.find("llvmpipe"), std::string::npos) << llvmpipe->driver;
    EXPECT_GT(llvmpipe->device_local_bytes, 0u);
    const DeviceLimits& limits = llvmpipe->limits;
    // At least 2^27 bytes (128 MiB) of storage buffer range, and 2^30 bytes (1 GiB) for one
    // allocation.
    EXPECT_GE(limits.max_storage_buffer_range, std::uint64_t{1} << 27);
    EXPECT_GE(limits.max_memory_allocation_size, std::uint64_t{1} << 30);
    EXPECT_GT(limits.min_storage_buffer_offset_alignment, 4u);  // the misaligned-binding tests rely on it
    EXPECT_GE(limits.max_workgroup_invocations, 128u);
    EXPECT_GE(limits.max_workgroup_size[0], 128u);
    EXPECT_GE(limits.max_workgroup_count[0], 65535u);
    EXPECT_GE(limits.max_shared_memory_bytes, 16384u);
    EXPECT_GE(limits.max_push_constant_bytes, 128u);
    EXPECT_GE(limits.subgroup_size, 4u);
    EXPECT_TRUE(limits.subgroup_arithmetic);
    EXPECT_TRUE(limits.timestamps);

    // Never the default; what SONAREL_DEVICE=vulkan and vulkan:N take.
    auto by_default = choose_device(DeviceSetting{}, survey.devices);
    ASSERT_TRUE(by_default.has_value());
    // The default may choose another device or none at all; the test asks only that it is not
    // llvmpipe.
    EXPECT_NE(by_default->chosen, std::optional<std::uint32_t>(llvmpipe->index));
    auto best = choose_device(DeviceSetting{DeviceSetting::Kind::BestVulkan, 0}, survey.devices);
    ASSERT_TRUE(best.has_value()) << best.error().message();
    // Only that some device is chosen, not which one.
    ASSERT_TRUE(best->chosen);
    auto indexed = choose_device(DeviceSetting{DeviceSetting::Kind::VulkanIndex, llvmpipe->index}, survey.devices);
    ASSERT_TRUE(indexed.has_value()) << indexed.error().message();
    EXPECT_EQ(indexed->chosen, std::optional<std::uint32_t>(llvmpipe->index));
}

}  // namespace
}  // namespace tessalin::vulkan
