/*
 * Turns a VkResult into text and into a VoxCpmError. A fixed table gives a name and a sentence for
 * common results, and both lookups scan it and take the first entry that matches.
 * `is_device_failure` picks out the results the callers treat as making the device unusable.
 */
#include "vulkan/runtime/vk_result.hpp"

namespace tessalin::vulkan {

namespace {

struct ResultWords {
    VkResult result;
    std::string_view name;
    std::string_view words;
};

// The results a compute program meets; the others are named by their number.
constexpr ResultWords kResults[] = {
    {VK_SUCCESS, "VK_SUCCESS", "the operation succeeded"},
    {VK_NOT_READY, "VK_NOT_READY", "the work is not finished yet"},
    {VK_TIMEOUT, "VK_TIMEOUT", "the wait timed out"},
    {VK_INCOMPLETE, "VK_INCOMPLETE", "the answer was cut short"},
    {VK_ERROR_OUT_OF_HOST_MEMORY, "VK_ERROR_OUT_OF_HOST_MEMORY", "the Vulkan driver ran out of host memory"},
    {VK_ERROR_OUT_OF_DEVICE_MEMORY, "VK_ERROR_OUT_OF_DEVICE_MEMORY", "the Vulkan device ran out of memory"},
    {VK_ERROR_INITIALIZATION_FAILED, "VK_ERROR_INITIALIZATION_FAILED", "the Vulkan driver could not initialise"},
    {VK_ERROR_DEVICE_LOST, "VK_ERROR_DEVICE_LOST", "the Vulkan device was lost"},
    {VK_ERROR_MEMORY_MAP_FAILED, "VK_ERROR_MEMORY_MAP_FAILED", "device memory could not be mapped for the host"},
    {VK_ERROR_LAYER_NOT_PRESENT, "VK_ERROR_LAYER_NOT_PRESENT", "a requested Vulkan layer is not installed"},
    {VK_ERROR_EXTENSION_NOT_PRESENT, "VK_ERROR_EXTENSION_NOT_PRESENT", "a required Vulkan extension is missing"},
    {VK_ERROR_FEATURE_NOT_PRESENT, "VK_ERROR_FEATURE_NOT_PRESENT", "a required device feature is missing"},
    {VK_ERROR_INCOMPATIBLE_DRIVER, "VK_ERROR_INCOMPATIBLE_DRIVER",
     "no installed Vulkan driver supports the version asked for"},
    {VK_ERROR_TOO_MANY_OBJECTS, "VK_ERROR_TOO_MANY_OBJECTS", "the Vulkan driver has too many objects of a kind"},
    {VK_ERROR_FORMAT_NOT_SUPPORTED, "VK_ERROR_FORMAT_NOT_SUPPORTED", "a format is not supported"},
    {VK_ERROR_FRAGMENTED_POOL, "VK_ERROR_FRAGMENTED_POOL", "a descriptor pool is fragmented"},
    {VK_ERROR_UNKNOWN, "VK_ERROR_UNKNOWN", "the Vulkan driver failed for an unknown reason"},
    {VK_ERROR_OUT_OF_POOL_MEMORY, "VK_ERROR_OUT_OF_POOL_MEMORY", "a descriptor pool is full"},
    {VK_ERROR_FRAGMENTATION, "VK_ERROR_FRAGMENTATION", "a descriptor pool is fragmented"},
    {VK_ERROR_VALIDATION_FAILED_EXT, "VK_ERROR_VALIDATION_FAILED_EXT", "the validation layer refused a call"},
    {VK_PIPELINE_COMPILE_REQUIRED, "VK_PIPELINE_COMPILE_REQUIRED", "a pipeline needs compiling"},
};

// A linear scan over about twenty entries; null means the result is not listed.
const ResultWords* find(VkResult result) {
    for (const ResultWords& entry : kResults)
        if (entry.result == result) return &entry;
    return nullptr;
}

}  // namespace

std::string_view result_name(VkResult result) {
    const ResultWords* entry = find(result);
    // An unlisted result gets a fixed phrase here, not its number; `result_text` is the one that
    // shows the number.
    return entry != nullptr ? entry->name : std::string_view("an unknown VkResult");
}

std::string result_text(VkResult result) {
    const ResultWords* entry = find(result);
    // Unlisted results show their integer value in decimal, since they have no name to show.
    if (entry == nullptr) return "the Vulkan driver failed (VkResult " + std::to_string(static_cast<int>(result)) + ")";
    return std::string(entry->words) + " (" + std::string(entry->name) + ")";
}

VoxCpmError vulkan_error(std::string_view what, VkResult result) {
    // Everything is wrapped as the Other kind, whatever the result was.
    return VoxCpmError::other(std::string(what) + ": " + result_text(result));
}

bool is_device_failure(VkResult result) {
    // Only these three results count, and any other failure, such as VK_ERROR_UNKNOWN, returns
    // false.
    return result == VK_ERROR_DEVICE_LOST || result == VK_ERROR_OUT_OF_DEVICE_MEMORY ||
           result == VK_ERROR_OUT_OF_HOST_MEMORY;
}

}  // namespace tessalin::vulkan
