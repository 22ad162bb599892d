/*
 * Connects the Vulkan device survey to the model-load layer. Driver and layer messages are
 * formatted as prefixed lines for the caller's callback. The factory for a device captures the
 * instance and index, and every load it makes fails as Unsupported, naming the device.
 */
#include "vulkan/voxcpm2/model_devices.hpp"

#include <fmt/format.h>

#include "vulkan/runtime/instance.hpp"

namespace tessalin::vulkan {

namespace {

// Error and any value outside the three cases fall through to the same "error" text.
std::string_view severity_text(MessageSeverity severity) {
    switch (severity) {
        case MessageSeverity::Info: return "info";
        case MessageSeverity::Warning: return "warning";
        case MessageSeverity::Error: break;
    }
    return "error";
}

}  // namespace

ModelDevices survey_model_devices(std::function<void(std::string_view line)> messages) {
    MessageSink sink;
    // Without a callback the sink is left default-constructed, so messages reach no caller.
    if (messages)
        sink = [messages = std::move(messages)](MessageSeverity severity, std::string_view message) {
            messages(fmt::format("Vulkan {}: {}", severity_text(severity), message));
        };
    DeviceSurvey survey = survey_devices(std::move(sink));
    return ModelDevices{std::move(survey.instance), std::move(survey.devices), std::move(survey.failure)};
}

DeviceModelFactory vulkan_model_factory(std::shared_ptr<Instance> instance, std::uint32_t index) {
    // Capturing the shared instance keeps it alive as long as the factory.
    return [instance = std::move(instance), index](const VoxCpm2Model&,
                                                   const ComputeDevice& device) -> Result<std::unique_ptr<DeviceModelLoad>> {
        return std::unexpected(VoxCpmError::unsupported(
            fmt::format("the model does not run on Vulkan devices yet (vulkan:{}, {})", index, device.name())));
    };
}

}  // namespace tessalin::vulkan
