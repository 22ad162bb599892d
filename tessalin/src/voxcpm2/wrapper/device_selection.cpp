/*
 * Chooses the device a load puts the model on, formats the line for a fall-back to the CPU, and
 * surveys the Vulkan devices. The Vulkan calls are compiled only under SONAREL_WITH_VULKAN;
 * without it, the survey returns no devices and the reason.
 */
#include "voxcpm2/wrapper/device_selection.hpp"

#include <fmt/format.h>

#include "error/error_value.hpp"

#if SONAREL_WITH_VULKAN
#include "vulkan/voxcpm2/model_devices.hpp"
#endif

namespace tessalin {

namespace {

// Matches on each entry's own index field, not its position in the span, and returns null when
// none matches.
const vulkan::PhysicalDeviceInfo* device_at(std::span<const vulkan::PhysicalDeviceInfo> devices, std::uint32_t index) {
    for (const auto& device : devices)
        if (device.index == index) return &device;
    return nullptr;
}

}  // namespace

Result<DeviceSelection> select_device(const vulkan::DeviceSetting& setting, const std::optional<std::string>& dtype_setting,
                                      std::span<const vulkan::PhysicalDeviceInfo> devices,
                                      const std::optional<std::string>& survey_failure) {
    auto choice = vulkan::choose_device(setting, devices, survey_failure);
    if (!choice) return std::unexpected(std::move(choice.error()));
    DeviceSelection selection;
    // If choose_device picked nothing, or its index matches no listed device, chosen stays null
    // and the element type is resolved for the CPU.
    const vulkan::PhysicalDeviceInfo* chosen = choice->chosen ? device_at(devices, *choice->chosen) : nullptr;
    auto device = ComputeDevice::from_setting(dtype_setting, chosen ? DeviceKind::Vulkan : DeviceKind::Cpu);
    if (!device) return std::unexpected(std::move(device.error()));
    selection.device = *device;
    if (chosen) {
        selection.vulkan = *chosen;
        selection.lines.push_back(vulkan::chosen_device_line(*chosen));
    }
    // Only BestVulkan and VulkanIndex count as naming the device; any other kind of setting lets a
    // failed load fall back to the CPU.
    selection.named = setting.kind == vulkan::DeviceSetting::Kind::BestVulkan ||
                      setting.kind == vulkan::DeviceSetting::Kind::VulkanIndex;
    for (const vulkan::PassedOver& passed : choice->passed_over) selection.lines.push_back(vulkan::passed_over_line(passed));
    return selection;
}

std::string cpu_fallback_line(const vulkan::PhysicalDeviceInfo& device, std::string_view reason) {
    return fmt::format("the model could not be put on Vulkan device vulkan:{} {} ({}); it runs on the cpu", device.index,
                       debug_quote(device.name), reason);
}

DeviceSurvey survey_devices_for_load(const DiagnosticLines& lines) {
#if SONAREL_WITH_VULKAN
    vulkan::ModelDevices found = vulkan::survey_model_devices(lines);
    DeviceSurvey survey{std::move(found.devices), std::move(found.failure), {}};
    // The instance is moved into the lambda, so it lives as long as factory_for does. Each call
    // builds a factory for one device index on that shared instance.
    survey.factory_for = [instance = std::move(found.instance)](std::uint32_t index) {
        return vulkan::vulkan_model_factory(instance, index);
    };
    return survey;
#else
    (void)lines;
    return DeviceSurvey{{}, std::string("this build has no Vulkan support"), {}};
#endif
}

}  // namespace tessalin
