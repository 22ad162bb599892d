#pragma once

// Which compute device runs the model: the SONAREL_DEVICE setting and the choice among the
// Vulkan devices of this machine. Plain logic over a survey of the devices (no Vulkan call), so
// that it is tested without a device and built where Vulkan is not.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/voxcpm_error.hpp"

namespace tessalin::vulkan {

enum class DeviceType { Discrete, Integrated, Virtual, Cpu, Other };

// "discrete GPU", "integrated GPU", "virtual GPU", "software (CPU) device", "other device".
std::string_view device_type_text(DeviceType type);

// What the kernels need to know of a device, as it reports it.
struct DeviceLimits {
    std::uint64_t max_storage_buffer_range = 0;  // the largest range one binding may have
    std::uint64_t max_memory_allocation_size = 0;
    std::uint64_t min_storage_buffer_offset_alignment = 1;
    std::uint32_t max_workgroup_invocations = 0;
    std::array<std::uint32_t, 3> max_workgroup_size{};
    std::array<std::uint32_t, 3> max_workgroup_count{};
    std::uint32_t max_shared_memory_bytes = 0;
    std::uint32_t max_push_constant_bytes = 0;
    std::uint32_t subgroup_size = 1;
    bool subgroup_arithmetic = false;  // subgroupAdd and the like in compute shaders
    bool timestamps = false;           // the compute queue can write timestamps
    std::uint32_t timestamp_bits = 0;  // the valid low bits of a timestamp
    double timestamp_period_ns = 0.0;
};

// One physical device as the survey found it.
struct PhysicalDeviceInfo {
    std::uint32_t index = 0;  // in the order Vulkan enumerates the devices
    std::string name;
    std::string driver;       // driver name and version, as the device states them
    DeviceType type = DeviceType::Other;
    std::uint32_t api_version = 0;  // VK_MAKE_API_VERSION layout
    bool storage_buffer_16bit = false;
    bool compute_queue = false;
    std::uint32_t compute_queue_family = 0;  // the first queue family with compute, when there is one
    std::uint64_t device_local_bytes = 0;  // the largest device-local memory heap
    DeviceLimits limits;
};

// Why a device cannot run the model ("Vulkan 1.0 only", "no 16-bit storage buffers", "no compute
// queue"), or none when it can.
std::optional<std::string> unusable_reason(const PhysicalDeviceInfo& device);

// The SONAREL_DEVICE setting: unset or empty is the default choice; "cpu"; "vulkan" (the best
// usable Vulkan device, software ones included); "vulkan:N" (device N of the enumeration).
struct DeviceSetting {
    enum class Kind { Default, Cpu, BestVulkan, VulkanIndex };
    Kind kind = Kind::Default;
    std::uint32_t index = 0;  // VulkanIndex
};

// The setting's value; any other text is an InvalidConfig error naming the setting, the accepted
// values and the text.
Result<DeviceSetting> parse_device_setting(const std::optional<std::string>& value);

struct PassedOver {
    std::uint32_t index = 0;
    std::string name;
    std::string reason;
};

struct DeviceChoice {
    std::optional<std::uint32_t> chosen;  // none: the model runs on the CPU
    std::vector<PassedOver> passed_over;  // the GPUs not used, each with its reason
};

// The device `setting` asks for among `devices` (the survey; empty when the machine has no Vulkan
// loader or device). The default is the best usable GPU, discrete before integrated before virtual
// before others, ties in enumeration order; a software (CPU-type) device is never the default.
// "vulkan" with no usable device, an index past the devices and an unusable "vulkan:N" are
// InvalidConfig errors naming the setting, the accepted values and what was found.
// `survey_failure` says why there is no survey at all (no loader, no instance), for those errors.
Result<DeviceChoice> choose_device(const DeviceSetting& setting, std::span<const PhysicalDeviceInfo> devices,
                                   const std::optional<std::string>& survey_failure = std::nullopt);

// The standard-error lines of a choice (without the server's prefix): the device chosen, with its
// driver and device memory, and each GPU passed over with its reason.
std::string chosen_device_line(const PhysicalDeviceInfo& device);
std::string passed_over_line(const PassedOver& device);

}  // namespace tessalin::vulkan
