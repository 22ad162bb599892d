#pragma once

// The instance-level Vulkan functions the runtime calls, found through vkGetInstanceProcAddr.

#include "vulkan/runtime/vulkan_headers.hpp"

// X(name) for each function every Vulkan 1.1 instance has.
#define TESSALIN_VULKAN_INSTANCE_FUNCTIONS(X)  \
    X(vkDestroyInstance)                       \
    X(vkEnumeratePhysicalDevices)              \
    X(vkGetPhysicalDeviceProperties)           \
    X(vkGetPhysicalDeviceProperties2)          \
    X(vkGetPhysicalDeviceFeatures2)            \
    X(vkGetPhysicalDeviceQueueFamilyProperties) \
    X(vkGetPhysicalDeviceMemoryProperties)     \
    X(vkEnumerateDeviceExtensionProperties)    \
    X(vkCreateDevice)                          \
    X(vkGetDeviceProcAddr)

// X(name) for each function of VK_EXT_debug_utils (null without the extension).
#define TESSALIN_VULKAN_DEBUG_UTILS_FUNCTIONS(X) \
    X(vkCreateDebugUtilsMessengerEXT)            \
    X(vkDestroyDebugUtilsMessengerEXT)

namespace tessalin::vulkan {

struct InstanceFunctions {
#define TESSALIN_VULKAN_DECLARE(name) PFN_##name name = nullptr;
    TESSALIN_VULKAN_INSTANCE_FUNCTIONS(TESSALIN_VULKAN_DECLARE)
    TESSALIN_VULKAN_DEBUG_UTILS_FUNCTIONS(TESSALIN_VULKAN_DECLARE)
#undef TESSALIN_VULKAN_DECLARE
};

}  // namespace tessalin::vulkan
