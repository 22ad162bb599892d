#pragma once

// What a model load needs of this machine's Vulkan devices, without Vulkan's types: the survey the
// device choice runs over, and the seam through which a load puts the model on the chosen device.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vulkan/runtime/device_choice.hpp"
#include "voxcpm2/wrapper/device_model_load.hpp"

namespace tessalin::vulkan {

class Instance;

// The devices of this machine, in enumeration order, with the instance they were found through
// (kept by a factory made from it), or why there are none (no loader, no instance).
struct ModelDevices {
    std::shared_ptr<Instance> instance;
    std::vector<PhysicalDeviceInfo> devices;
    std::optional<std::string> failure;
};

// Surveys the devices. The layers' and drivers' messages go to `messages` as lines ("Vulkan
// warning: ..."), for as long as the instance lives.
ModelDevices survey_model_devices(std::function<void(std::string_view line)> messages);

// The factory of the loads onto device `index` of the instance: the Vulkan model's own. Until the
// Vulkan model is built every load through it fails with Unsupported.
DeviceModelFactory vulkan_model_factory(std::shared_ptr<Instance> instance, std::uint32_t index);

}  // namespace tessalin::vulkan
