#pragma once

// A logical device with one compute queue, its memory pool and its pipelines.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "error/voxcpm_error.hpp"
#include "vulkan/runtime/device_choice.hpp"
#include "vulkan/runtime/instance.hpp"
#include "vulkan/runtime/memory.hpp"
#include "vulkan/runtime/pipeline.hpp"
#include "vulkan/runtime/vulkan_headers.hpp"

namespace tessalin::vulkan {

// Test seams of a device: the most memory it may allocate (past it an allocation fails as
// VK_ERROR_OUT_OF_DEVICE_MEMORY would), and a binding range below its own limit, so that the
// splits at the limit are reached with small tensors.
struct DeviceOptions {
    std::optional<std::uint64_t> memory_cap = std::nullopt;
    std::optional<std::uint64_t> binding_range_cap = std::nullopt;
};

struct DeviceFunctions;  // the device-level function table (device_functions.hpp)
class MemoryPool;
class DescriptorCache;

class Device {
public:
    static Result<std::shared_ptr<Device>> create(std::shared_ptr<Instance> instance,
                                                  const PhysicalDeviceInfo& physical, DeviceOptions options = {});
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const PhysicalDeviceInfo& info() const { return info_; }
    // The device's limits, with max_storage_buffer_range lowered to the options' cap.
    const DeviceLimits& limits() const { return info_.limits; }

    // A buffer of `bytes` (rounded up to 4; at least 4) of `kind`. Fails with the Vulkan reason,
    // e.g. when the device is out of memory; never hands out more than maxMemoryAllocationSize in
    // one buffer. Every buffer is dropped before its device.
    Result<DeviceBuffer> allocate(std::uint64_t bytes, MemoryKind kind);
    // This device's live device-memory bytes.
    std::uint64_t allocated_bytes() const;

    // The pipeline of `code` with `layout` and the given specialization constants (constant_id i
    // takes specialization[i]), made on first use and kept for the life of the device.
    Result<const Pipeline*> pipeline(const ShaderCode& code, const PipelineShape& layout,
                                     std::span<const std::uint32_t> specialization = {});

    Result<void> wait_idle() const;

    // For the runtime's own files.
    VkDevice handle() const { return device_; }
    const DeviceFunctions& functions() const { return *functions_; }
    VkQueue queue() const { return queue_; }
    std::uint32_t queue_family() const { return queue_family_; }
    const Instance& instance() const { return *instance_; }
    DescriptorCache& descriptors() const { return *descriptors_; }

private:
    Device() = default;

    std::shared_ptr<Instance> instance_;
    PhysicalDeviceInfo info_;
    VkDevice device_ = VK_NULL_HANDLE;
    VkQueue queue_ = VK_NULL_HANDLE;
    std::uint32_t queue_family_ = 0;
    std::unique_ptr<DeviceFunctions> functions_;
    std::unique_ptr<DescriptorCache> descriptors_;
    std::unique_ptr<MemoryPool> memory_;
    std::unique_ptr<PipelineCache> pipelines_;
};

}  // namespace tessalin::vulkan
