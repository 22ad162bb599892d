#pragma once

#include <string>
#include <string_view>

#include "error/voxcpm_error.hpp"
#include "vulkan/runtime/vulkan_headers.hpp"

namespace tessalin::vulkan {

// The code's name, e.g. "VK_ERROR_DEVICE_LOST".
std::string_view result_name(VkResult result);

// What a failing result means, in words, with the code: "the Vulkan device ran out of memory
// (VK_ERROR_OUT_OF_DEVICE_MEMORY)", "the Vulkan device was lost (VK_ERROR_DEVICE_LOST)".
std::string result_text(VkResult result);

// An Other error "<what>: <result_text>", e.g. "allocating device memory: the Vulkan device ran
// out of memory (VK_ERROR_OUT_OF_DEVICE_MEMORY)".
VoxCpmError vulkan_error(std::string_view what, VkResult result);

// Whether a result means the device can no longer be used (lost, or out of memory in the middle
// of a call): the model that holds it is dropped.
bool is_device_failure(VkResult result);

}  // namespace tessalin::vulkan
