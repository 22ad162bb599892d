#pragma once

// Which device a load puts the model on: the SONAREL_DEVICE setting over this machine's Vulkan
// devices, in the element type SONAREL_DTYPE names for that device.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/voxcpm_error.hpp"
#include "tensor/compute_device.hpp"
#include "voxcpm2/wrapper/device_model_load.hpp"
#include "vulkan/runtime/device_choice.hpp"

namespace tessalin {

// Where a load's diagnostic lines go (without any program's prefix): the device chosen, the GPUs
// passed over, a fall-back to the CPU, and the Vulkan layers' messages for as long as the model
// lives. An empty function drops them.
using DiagnosticLines = std::function<void(std::string_view line)>;

struct DeviceSelection {
    ComputeDevice device;                               // the CPU, or a Vulkan device in its type
    std::optional<vulkan::PhysicalDeviceInfo> vulkan;   // the Vulkan device chosen, if one is
    // The setting named the device (vulkan, vulkan:N): a load that cannot put the model there
    // fails. Chosen by default, the model goes to the CPU instead.
    bool named = false;
    std::vector<std::string> lines;  // the device chosen, then each GPU passed over with its reason
};

// The device `setting` chooses among `devices` (see vulkan::choose_device; `survey_failure` says
// why there are none), with the element type `dtype_setting` names for it. The setting's
// InvalidConfig errors, and the type's (float16 on the CPU, bfloat16 on Vulkan), name the setting.
Result<DeviceSelection> select_device(const vulkan::DeviceSetting& setting, const std::optional<std::string>& dtype_setting,
                                      std::span<const vulkan::PhysicalDeviceInfo> devices,
                                      const std::optional<std::string>& survey_failure);

// The line of a fall-back to the CPU after a load onto the chosen device failed with `reason`.
std::string cpu_fallback_line(const vulkan::PhysicalDeviceInfo& device, std::string_view reason);

// This machine's Vulkan devices for the choice, and the factory of a load onto one of them (the
// survey's instance stays alive in it). In a build without Vulkan there are none, saying so.
struct DeviceSurvey {
    std::vector<vulkan::PhysicalDeviceInfo> devices;
    std::optional<std::string> failure;
    std::function<DeviceModelFactory(std::uint32_t index)> factory_for;
};
DeviceSurvey survey_devices_for_load(const DiagnosticLines& lines);

}  // namespace tessalin
