/*
 * Lists, in one X-macro, the Vulkan 1.1 device commands the runtime calls, and expands that list
 * into a struct of function pointers. Each entry name must match a Vulkan command exactly, because
 * the macro pastes it into the PFN_ type from the Vulkan headers. Adding a command to the list is
 * enough to give the struct a field of the right type. Each field stays null until something
 * stores the address looked up for that device. A null field therefore marks a command that was
 * not found.
 */
#pragma once

// The device-level Vulkan functions the runtime calls, found through vkGetDeviceProcAddr.

#include "vulkan/runtime/vulkan_headers.hpp"

// X(name) for each device function of Vulkan 1.1 the runtime uses.
#define TESSALIN_VULKAN_DEVICE_FUNCTIONS(X) \
    X(vkDestroyDevice)                      \
    X(vkGetDeviceQueue)                     \
    X(vkDeviceWaitIdle)                     \
    X(vkAllocateMemory)                     \
    X(vkFreeMemory)                         \
    X(vkMapMemory)                          \
    X(vkUnmapMemory)                        \
    X(vkInvalidateMappedMemoryRanges)       \
    X(vkCreateBuffer)                       \
    X(vkDestroyBuffer)                      \
    X(vkGetBufferMemoryRequirements)        \
    X(vkBindBufferMemory)                   \
    X(vkCreateShaderModule)                 \
    X(vkDestroyShaderModule)                \
    X(vkCreatePipelineCache)                \
    X(vkDestroyPipelineCache)               \
    X(vkCreateComputePipelines)             \
    X(vkDestroyPipeline)                    \
    X(vkCreatePipelineLayout)               \
    X(vkDestroyPipelineLayout)              \
    X(vkCreateDescriptorSetLayout)          \
    X(vkDestroyDescriptorSetLayout)         \
    X(vkCreateDescriptorPool)               \
    X(vkDestroyDescriptorPool)              \
    X(vkAllocateDescriptorSets)             \
    X(vkFreeDescriptorSets)                 \
    X(vkUpdateDescriptorSets)               \
    X(vkCreateCommandPool)                  \
    X(vkDestroyCommandPool)                 \
    X(vkAllocateCommandBuffers)             \
    X(vkFreeCommandBuffers)                 \
    X(vkBeginCommandBuffer)                 \
    X(vkEndCommandBuffer)                   \
    X(vkResetCommandBuffer)                 \
    X(vkCreateFence)                        \
    X(vkDestroyFence)                       \
    X(vkResetFences)                        \
    X(vkGetFenceStatus)                     \
    X(vkWaitForFences)                      \
    X(vkQueueSubmit)                        \
    X(vkCreateQueryPool)                    \
    X(vkDestroyQueryPool)                   \
    X(vkGetQueryPoolResults)                \
    X(vkCmdResetQueryPool)                  \
    X(vkCmdWriteTimestamp)                  \
    X(vkCmdBindPipeline)                    \
    X(vkCmdBindDescriptorSets)              \
    X(vkCmdPushConstants)                   \
    X(vkCmdDispatch)                        \
    X(vkCmdPipelineBarrier)                 \
    X(vkCmdCopyBuffer)                      \
    X(vkCmdFillBuffer)                      \
    X(vkCmdUpdateBuffer)

namespace tessalin::vulkan {

// Holds one pointer per listed command, named exactly as the command, so calls read like plain
// Vulkan calls through an instance of this struct.
struct DeviceFunctions {
// Each field defaults to nullptr, so a command that failed to load can be detected by comparing
// with null before use.
#define TESSALIN_VULKAN_DECLARE(name) PFN_##name name = nullptr;
    // Expands the list with the declaring macro, which is undefined right after so the name cannot
    // leak into other code.
    TESSALIN_VULKAN_DEVICE_FUNCTIONS(TESSALIN_VULKAN_DECLARE)
#undef TESSALIN_VULKAN_DECLARE
};

}  // namespace tessalin::vulkan
