// The harness is real: the validation layer runs with synchronization validation and reports a
// missing barrier (which llvmpipe itself forgives), its messages reach our sink and never the
// standard output, and a reduction gives the same bits however many threads llvmpipe uses.

#include <array>
#include <bit>
#include <cmath>
#include <cstdio>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "vulkan/runtime/descriptor_cache.hpp"
#include "vulkan/runtime/device_functions.hpp"
#include "vulkan/support/buffers.hpp"
#include "vulkan/support/row_sums_input.hpp"
#include "vulkan/support/vulkan_harness.hpp"
#include "vulkan/test_shaders.hpp"

namespace tessalin::vulkan {
namespace {

bool any_contains(const std::vector<std::string>& messages, std::string_view text) {
    for (const std::string& message : messages)
        if (message.find(text) != std::string::npos) return true;
    return false;
}

// Two dependent dispatches recorded by hand with no barrier between them. (The layer checks a
// dispatch's descriptor accesses only when its set differs from the one validated before it in
// the command buffer: the same dispatch twice in a row passes unseen. The stream's own hazard
// tracking does not depend on it.)
TEST(ValidationHarness, TheLayerReportsAMissingBarrier) {
    auto device = testing::test_device();
    const DeviceFunctions& f = device->functions();
    const std::uint32_t workgroup = 64;
    auto pipeline = device->pipeline(test_shaders::axpy, {2, 8}, std::span(&workgroup, 1));
    ASSERT_TRUE(pipeline.has_value());
    DeviceBuffer x = testing::allocate_or_fail(*device, 256, MemoryKind::Device);
    DeviceBuffer y = testing::allocate_or_fail(*device, 256, MemoryKind::Device);
    const BufferView x_to_y[] = {x.view(), y.view()};
    const BufferView y_to_x[] = {y.view(), x.view()};
    auto sets = std::array{device->descriptors().get((*pipeline)->set_layout(), x_to_y),
                           device->descriptors().get((*pipeline)->set_layout(), y_to_x)};
    ASSERT_TRUE(sets[0].has_value() && sets[1].has_value());

    VkCommandPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pool_info.queueFamilyIndex = device->queue_family();
    VkCommandPool pool = VK_NULL_HANDLE;
    ASSERT_EQ(f.vkCreateCommandPool(device->handle(), &pool_info, nullptr, &pool), VK_SUCCESS);
    VkCommandBufferAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    allocate.commandPool = pool;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    VkCommandBuffer commands = VK_NULL_HANDLE;
    ASSERT_EQ(f.vkAllocateCommandBuffers(device->handle(), &allocate, &commands), VK_SUCCESS);
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    ASSERT_EQ(f.vkBeginCommandBuffer(commands, &begin), VK_SUCCESS);
    const struct {
        std::uint32_t count;
        float alpha;
    } push{64, 1.0f};
    // y += x, then x += y: the second reads what the first wrote.
    for (const auto& set : sets) {
        f.vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, (*pipeline)->handle());
        f.vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, (*pipeline)->layout(), 0, 1, &*set, 0,
                                  nullptr);
        f.vkCmdPushConstants(commands, (*pipeline)->layout(), VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof push, &push);
        f.vkCmdDispatch(commands, 1, 1, 1);
    }
    ASSERT_EQ(f.vkEndCommandBuffer(commands), VK_SUCCESS);
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commands;
    ASSERT_EQ(f.vkQueueSubmit(device->queue(), 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
    ASSERT_TRUE(device->wait_idle().has_value());
    f.vkFreeCommandBuffers(device->handle(), pool, 1, &commands);
    f.vkDestroyCommandPool(device->handle(), pool, nullptr);

    const auto messages = testing::take_messages();
    EXPECT_TRUE(any_contains(messages, "SYNC-HAZARD-READ-AFTER-WRITE"))
        << "the layer did not see the missing barrier; it said " << messages.size() << " things";
}

TEST(ValidationHarness, LayerMessagesNeverReachStandardOutput) {
    const auto run = tessalin::testing::run_child(VULKAN_PROBE, {.arguments = {"layer-error"}});
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("VUID-VkBufferCreateInfo-size-00912"), std::string::npos) << run.err;
    EXPECT_EQ(run.exit_code, std::optional<int>(3)) << run.err;
}

std::vector<std::uint32_t> parse_bits(const std::string& line) {
    std::vector<std::uint32_t> bits;
    unsigned value = 0;
    int used = 0;
    for (const char* at = line.c_str(); std::sscanf(at, "%x%n", &value, &used) == 1; at += used) bits.push_back(value);
    return bits;
}

TEST(ValidationHarness, AReductionGivesTheSameBitsOnAnyThreadCount) {
    std::vector<std::string> outputs;
    for (const char* threads : {"1", "2", "8"}) {
        const auto run = tessalin::testing::run_child(
            VULKAN_PROBE, {.arguments = {"row-sums"}, .environment = {std::string("LP_NUM_THREADS=") + threads}});
        ASSERT_EQ(run.exit_code, std::optional<int>(0)) << run.err;
        EXPECT_EQ(run.err, "");
        outputs.push_back(run.out);
    }
    EXPECT_EQ(outputs[0], outputs[1]);
    EXPECT_EQ(outputs[0], outputs[2]);

    // Two runs in one process agree too, and the sums are the matrix's.
    const auto newline = outputs[0].find('\n');
    ASSERT_NE(newline, std::string::npos);
    const std::string first = outputs[0].substr(0, newline + 1);
    EXPECT_EQ(outputs[0], first + first);
    const auto bits = parse_bits(first);
    ASSERT_EQ(bits.size(), testing::kRowSumsRows);
    const std::vector<float> input = testing::row_sums_input();
    for (std::uint32_t r = 0; r < testing::kRowSumsRows; ++r) {
        double sum = 0.0, magnitude = 0.0;
        for (std::uint32_t c = 0; c < testing::kRowSumsCols; ++c) {
            sum += input[r * testing::kRowSumsCols + c];
            magnitude += std::abs(input[r * testing::kRowSumsCols + c]);
        }
        EXPECT_NEAR(std::bit_cast<float>(bits[r]), sum, 1e-6 * magnitude) << "row " << r;
    }
}

}  // namespace
}  // namespace tessalin::vulkan
