/*
 * Opens a logical device on a chosen physical device, with one queue from its compute family and
 * 16-bit storage-buffer access enabled. Device::create loads every device-level function, refuses
 * a device that lacks any of them, and then builds the descriptor cache, the memory pool and the
 * pipeline cache in that order. The memory pool is given a callback that drops the descriptor sets
 * of each buffer it frees. The destructor waits for the device to go idle, releases the caches and
 * the pool in reverse order of construction, then destroys the device.
 */
#include "vulkan/runtime/device.hpp"

#include <algorithm>

#include "vulkan/runtime/descriptor_cache.hpp"
#include "vulkan/runtime/device_functions.hpp"
#include "vulkan/runtime/instance_functions.hpp"
#include "vulkan/runtime/memory_pool.hpp"
#include "vulkan/runtime/pipeline_cache.hpp"
#include "vulkan/runtime/vk_result.hpp"

namespace tessalin::vulkan {

namespace {

// Every range starts on a multiple of this at least: cache lines, and the widest vector loads.
constexpr std::uint64_t kMinimumAlignment = 256;

}  // namespace

Result<std::shared_ptr<Device>> Device::create(std::shared_ptr<Instance> instance, const PhysicalDeviceInfo& physical,
                                               DeviceOptions options) {
    // unusable_reason returns a reason when the device lacks something the model needs; the reason
    // goes into the error.
    if (auto reason = unusable_reason(physical))
        return std::unexpected(VoxCpmError::unsupported("the Vulkan device \"" + physical.name +
                                                        "\" cannot run the model: " + *reason));
    const InstanceFunctions& f = instance->functions();
    const VkPhysicalDevice handle = instance->physical_device(physical.index);
    // A null handle means the instance has no physical device at physical.index.
    if (handle == VK_NULL_HANDLE)
        return std::unexpected(VoxCpmError::other("no Vulkan device vulkan:" + std::to_string(physical.index)));

    const float priority = 1.0f;
    VkDeviceQueueCreateInfo queue{};
    queue.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    queue.queueFamilyIndex = physical.compute_queue_family;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;
    // The 16-bit feature reaches vkCreateDevice through the chain info.pNext, then features, then
    // storage16.
    VkPhysicalDevice16BitStorageFeatures storage16{};
    storage16.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_16BIT_STORAGE_FEATURES;
    storage16.storageBuffer16BitAccess = VK_TRUE;
    VkPhysicalDeviceFeatures2 features{};
    features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    features.pNext = &storage16;
    VkDeviceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    info.pNext = &features;
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queue;

    // The Device is made before vkCreateDevice so that every early return drops it through its
    // destructor. device_ is reset to null on failure so that the destructor does nothing.
    std::shared_ptr<Device> device(new Device());
    device->instance_ = std::move(instance);
    device->info_ = physical;
    device->queue_family_ = physical.compute_queue_family;
    if (const VkResult result = f.vkCreateDevice(handle, &info, nullptr, &device->device_); result != VK_SUCCESS) {
        device->device_ = VK_NULL_HANDLE;
        return std::unexpected(vulkan_error("opening the Vulkan device \"" + physical.name + "\"", result));
    }

    device->functions_ = std::make_unique<DeviceFunctions>();
    DeviceFunctions& d = *device->functions_;
#define TESSALIN_VULKAN_LOAD(name) d.name = reinterpret_cast<PFN_##name>(f.vkGetDeviceProcAddr(device->device_, #name));
    // If any function fails to load, the returned error drops the Device; its destructor checks
    // the wait and destroy entries for null before calling them.
    TESSALIN_VULKAN_DEVICE_FUNCTIONS(TESSALIN_VULKAN_LOAD)
#undef TESSALIN_VULKAN_LOAD
#define TESSALIN_VULKAN_CHECK(name) \
    if (d.name == nullptr) return std::unexpected(VoxCpmError::unsupported("the Vulkan device has no " #name));
    TESSALIN_VULKAN_DEVICE_FUNCTIONS(TESSALIN_VULKAN_CHECK)
#undef TESSALIN_VULKAN_CHECK
    d.vkGetDeviceQueue(device->device_, device->queue_family_, 0, &device->queue_);

    DeviceLimits& limits = device->info_.limits;
    // For example, a device range of 4 GiB with a cap of 1 MiB leaves 1 MiB, and dispatch() then
    // rejects larger bindings.
    if (options.binding_range_cap)
        limits.max_storage_buffer_range = std::min(limits.max_storage_buffer_range, *options.binding_range_cap);
    VkPhysicalDeviceMemoryProperties memory{};
    f.vkGetPhysicalDeviceMemoryProperties(handle, &memory);
    MemoryPoolSettings settings;
    settings.max_allocation = limits.max_memory_allocation_size;
    // A device alignment of 16 gives 256, while one of 1024 stays 1024.
    settings.alignment = std::max<std::uint64_t>(limits.min_storage_buffer_offset_alignment, kMinimumAlignment);
    settings.cap = options.memory_cap;

    // The descriptor cache is built before the memory pool because the pool's callback keeps a raw
    // pointer to it. The destructor resets memory_ before descriptors_, so that pointer lives as
    // long as the pool does.
    device->descriptors_ = std::make_unique<DescriptorCache>(d, device->device_);
    DescriptorCache* descriptors = device->descriptors_.get();
    device->memory_ = std::make_unique<MemoryPool>(d, device->device_, memory, settings,
                                                   [descriptors](VkBuffer buffer) { descriptors->forget(buffer); });
    device->pipelines_ = std::make_unique<PipelineCache>(d, device->device_, limits.max_push_constant_bytes);
    return device;
}

Device::~Device() {
    if (device_ == VK_NULL_HANDLE) return;
    // Waiting first lets in-flight work finish before its pipelines, buffers and descriptor sets
    // are destroyed.
    if (functions_->vkDeviceWaitIdle != nullptr) functions_->vkDeviceWaitIdle(device_);
    pipelines_.reset();
    memory_.reset();
    descriptors_.reset();
    if (functions_->vkDestroyDevice != nullptr) functions_->vkDestroyDevice(device_, nullptr);
}

// All allocation rules (rounding, caps, the alignment set in create) are those of the MemoryPool.
Result<DeviceBuffer> Device::allocate(std::uint64_t bytes, MemoryKind kind) { return memory_->allocate(bytes, kind); }

std::uint64_t Device::allocated_bytes() const { return memory_->allocated_bytes(); }

Result<const Pipeline*> Device::pipeline(const ShaderCode& code, const PipelineShape& layout,
                                         std::span<const std::uint32_t> specialization) {
    return pipelines_->get(code, layout, specialization);
}

Result<void> Device::wait_idle() const {
    // Unlike the destructor, this reports a failed wait as an error.
    if (const VkResult result = functions_->vkDeviceWaitIdle(device_); result != VK_SUCCESS)
        return std::unexpected(vulkan_error("waiting for the Vulkan device", result));
    return {};
}

}  // namespace tessalin::vulkan
