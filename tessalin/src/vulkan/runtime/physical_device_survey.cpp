/*
 * Describes each physical device of an instance for device choice: name, type, driver, limits,
 * largest device-local heap and first compute queue family. Devices at Vulkan 1.1 or later also
 * report their allocation limit, subgroup properties, driver name and 16-bit storage support.
 * Instance::survey describes the devices in enumeration order and fails as a whole at the first
 * failure. survey_devices chains Loader::open, Instance::create and survey, and records the first
 * failure as text in DeviceSurvey instead of returning an error.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "vulkan/runtime/instance.hpp"
#include "vulkan/runtime/instance_functions.hpp"
#include "vulkan/runtime/vk_result.hpp"

namespace tessalin::vulkan {

namespace {

// Any device type other than the four known ones maps to Other.
DeviceType type_of(VkPhysicalDeviceType type) {
    switch (type) {
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return DeviceType::Discrete;
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return DeviceType::Integrated;
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return DeviceType::Virtual;
        case VK_PHYSICAL_DEVICE_TYPE_CPU: return DeviceType::Cpu;
        default: return DeviceType::Other;
    }
}

// Uses the two-call pattern: first the count, then the properties. VK_INCOMPLETE is accepted
// because `count` then holds the number actually written, so only filled entries are read.
Result<std::vector<std::string>> device_extensions(const InstanceFunctions& f, VkPhysicalDevice device) {
    std::uint32_t count = 0;
    VkResult result = f.vkEnumerateDeviceExtensionProperties(device, nullptr, &count, nullptr);
    std::vector<VkExtensionProperties> extensions(count);
    if (result == VK_SUCCESS) result = f.vkEnumerateDeviceExtensionProperties(device, nullptr, &count, extensions.data());
    if (result != VK_SUCCESS && result != VK_INCOMPLETE)
        return std::unexpected(vulkan_error("listing a Vulkan device's extensions", result));
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < count; ++i) names.emplace_back(extensions[i].extensionName);
    return names;
}

// Builds fallback driver text from the raw IDs in hexadecimal, replaced later when the device
// reports a driver name. The output is at most 44 characters, which fits the 64-byte buffer.
std::string vendor_driver_text(const VkPhysicalDeviceProperties& properties) {
    char text[64];
    std::snprintf(text, sizeof text, "vendor 0x%04x, driver version 0x%08x", properties.vendorID,
                  properties.driverVersion);
    return text;
}

// The first queue family that runs compute work, if any.
void find_compute_queue(const InstanceFunctions& f, VkPhysicalDevice device, PhysicalDeviceInfo& info) {
    // Skips families with no queues even if they claim compute. The timestamp bits come from the
    // chosen family, and zero bits means no timestamps. When no family qualifies, `info` is left
    // unchanged.
    std::uint32_t count = 0;
    f.vkGetPhysicalDeviceQueueFamilyProperties(device, &count, nullptr);
    std::vector<VkQueueFamilyProperties> families(count);
    f.vkGetPhysicalDeviceQueueFamilyProperties(device, &count, families.data());
    for (std::uint32_t i = 0; i < count; ++i) {
        if ((families[i].queueFlags & VK_QUEUE_COMPUTE_BIT) == 0 || families[i].queueCount == 0) continue;
        info.compute_queue = true;
        info.compute_queue_family = i;
        info.limits.timestamps = families[i].timestampValidBits > 0;
        info.limits.timestamp_bits = families[i].timestampValidBits;
        return;
    }
}

// Returns the largest single device-local heap rather than their sum, or zero when the device
// reports none.
std::uint64_t largest_device_local_heap(const InstanceFunctions& f, VkPhysicalDevice device) {
    VkPhysicalDeviceMemoryProperties memory{};
    f.vkGetPhysicalDeviceMemoryProperties(device, &memory);
    std::uint64_t largest = 0;
    for (std::uint32_t i = 0; i < memory.memoryHeapCount; ++i)
        if ((memory.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) != 0)
            largest = std::max<std::uint64_t>(largest, memory.memoryHeaps[i].size);
    return largest;
}

// The Vulkan 1.0 properties, heap and queue data are filled for every device. The 1.1 structures
// are queried only for devices reporting 1.1 or later, and an extension-listing failure fails the
// whole description.
Result<PhysicalDeviceInfo> describe(const InstanceFunctions& f, VkPhysicalDevice device, std::uint32_t index) {
    VkPhysicalDeviceProperties properties{};
    f.vkGetPhysicalDeviceProperties(device, &properties);
    PhysicalDeviceInfo info;
    info.index = index;
    info.name = properties.deviceName;
    info.type = type_of(properties.deviceType);
    info.api_version = properties.apiVersion;
    info.driver = vendor_driver_text(properties);
    const VkPhysicalDeviceLimits& limits = properties.limits;
    info.limits.max_storage_buffer_range = limits.maxStorageBufferRange;
    info.limits.min_storage_buffer_offset_alignment = limits.minStorageBufferOffsetAlignment;
    info.limits.max_workgroup_invocations = limits.maxComputeWorkGroupInvocations;
    std::copy(std::begin(limits.maxComputeWorkGroupSize), std::end(limits.maxComputeWorkGroupSize),
              info.limits.max_workgroup_size.begin());
    std::copy(std::begin(limits.maxComputeWorkGroupCount), std::end(limits.maxComputeWorkGroupCount),
              info.limits.max_workgroup_count.begin());
    info.limits.max_shared_memory_bytes = limits.maxComputeSharedMemorySize;
    info.limits.max_push_constant_bytes = limits.maxPushConstantsSize;
    info.limits.timestamp_period_ns = limits.timestampPeriod;
    info.device_local_bytes = largest_device_local_heap(f, device);
    find_compute_queue(f, device, info);

    // Below Vulkan 1.1 the device is not used: what the 1.1 structures say is not asked.
    if (VK_API_VERSION_MAJOR(info.api_version) == 1 && VK_API_VERSION_MINOR(info.api_version) == 0) return info;

    auto extensions = device_extensions(f, device);
    if (!extensions) return std::unexpected(extensions.error());
    // Driver properties are core from Vulkan 1.2. Below that, the structure is chained only when
    // the extension is listed.
    const bool driver_properties =
        info.api_version >= VK_API_VERSION_1_2 ||
        std::find(extensions->begin(), extensions->end(), VK_KHR_DRIVER_PROPERTIES_EXTENSION_NAME) != extensions->end();

    VkPhysicalDeviceDriverProperties driver{};
    driver.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES;
    VkPhysicalDeviceSubgroupProperties subgroup{};
    subgroup.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES;
    // The pNext chain runs from properties2 to maintenance3 to subgroup, then to driver when
    // supported, and one call fills every structure in it.
    subgroup.pNext = driver_properties ? &driver : nullptr;
    VkPhysicalDeviceMaintenance3Properties maintenance3{};
    maintenance3.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_3_PROPERTIES;
    maintenance3.pNext = &subgroup;
    VkPhysicalDeviceProperties2 properties2{};
    properties2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    properties2.pNext = &maintenance3;
    f.vkGetPhysicalDeviceProperties2(device, &properties2);
    info.limits.max_memory_allocation_size = maintenance3.maxMemoryAllocationSize;
    // The subgroup size is never below 1: a reported zero becomes 1.
    info.limits.subgroup_size = std::max<std::uint32_t>(subgroup.subgroupSize, 1);
    // Arithmetic counts only when subgroups are supported in compute shaders and the arithmetic
    // operations are offered.
    info.limits.subgroup_arithmetic = (subgroup.supportedStages & VK_SHADER_STAGE_COMPUTE_BIT) != 0 &&
                                      (subgroup.supportedOperations & VK_SUBGROUP_FEATURE_ARITHMETIC_BIT) != 0;
    // The driver's own name replaces the vendor and version text only when it is non-empty, and
    // driverInfo is appended after a space when present.
    if (driver_properties && driver.driverName[0] != '\0') {
        info.driver = driver.driverName;
        if (driver.driverInfo[0] != '\0') info.driver += std::string(" ") + driver.driverInfo;
    }

    VkPhysicalDevice16BitStorageFeatures storage16{};
    storage16.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_16BIT_STORAGE_FEATURES;
    VkPhysicalDeviceFeatures2 features{};
    features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    features.pNext = &storage16;
    f.vkGetPhysicalDeviceFeatures2(device, &features);
    // Only the storage-buffer flag of the 16-bit features is kept.
    info.storage_buffer_16bit = storage16.storageBuffer16BitAccess == VK_TRUE;
    return info;
}

}  // namespace

// Each recorded index is the device's position in enumeration order, and one device's failure
// fails the whole survey.
Result<std::vector<PhysicalDeviceInfo>> Instance::survey() const {
    std::vector<PhysicalDeviceInfo> devices;
    for (std::uint32_t i = 0; i < physical_devices_.size(); ++i) {
        auto info = describe(*functions_, physical_devices_[i], i);
        if (!info) return std::unexpected(info.error());
        devices.push_back(std::move(*info));
    }
    return devices;
}

// Each step's error text goes into `failure` and the later steps are skipped. `instance` and
// `devices` are filled only when all three steps succeed, so `instance` is null whenever `failure`
// is set.
DeviceSurvey survey_devices(MessageSink sink) {
    DeviceSurvey survey;
    auto loader = Loader::open();
    if (!loader) {
        survey.failure = loader.error().text();
        return survey;
    }
    auto instance = Instance::create(std::move(*loader), std::move(sink));
    if (!instance) {
        survey.failure = instance.error().text();
        return survey;
    }
    auto devices = (*instance)->survey();
    if (!devices) {
        survey.failure = devices.error().text();
        return survey;
    }
    survey.instance = std::move(*instance);
    survey.devices = std::move(*devices);
    return survey;
}

}  // namespace tessalin::vulkan
