/*
 * Opens the benchmark's Vulkan device from the SONAREL_DEVICE setting and formats the line that
 * describes that device and the machine's cores. open_bench_device parses the setting, surveys the
 * devices with a logger writing to standard error, lets choose_device pick an index into the
 * survey, and creates the Device on the survey's instance.
 */
#include "vulkan/support/bench_device.hpp"

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "platform/cpu_features.hpp"
#include "platform/environment.hpp"
#include "vulkan/runtime/device_choice.hpp"
#include "vulkan/runtime/instance.hpp"

namespace tessalin::vulkan::bench {

Result<std::shared_ptr<Device>> open_bench_device() {
    auto setting = parse_device_setting(platform::environment_text("SONAREL_DEVICE"));
    if (!setting) return std::unexpected(setting.error());
    // Default and Cpu both become BestVulkan, so the setting always asks for a Vulkan device; any
    // other kind passes through unchanged.
    if (setting->kind == DeviceSetting::Kind::Default || setting->kind == DeviceSetting::Kind::Cpu)
        setting->kind = DeviceSetting::Kind::BestVulkan;
    DeviceSurvey survey = survey_devices([](MessageSeverity, std::string_view text) {
        std::fprintf(stderr, "vulkan: %.*s\n", static_cast<int>(text.size()), text.data());
    });
    auto choice = choose_device(*setting, survey.devices, survey.failure);
    if (!choice) return std::unexpected(choice.error());
    return Device::create(survey.instance, survey.devices[*choice->chosen]);
}

std::string device_and_cores_line(const PhysicalDeviceInfo& device) {
    // std::thread::hardware_concurrency may print 0 where the standard library cannot tell the
    // count.
    return fmt::format("device {} ({}), driver {} | cores {} ({} usable by this process)", device.name,
                       device_type_text(device.type), device.driver, std::thread::hardware_concurrency(),
                       platform::usable_core_count());
}

}  // namespace tessalin::vulkan::bench
