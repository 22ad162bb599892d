#pragma once

// A Vulkan instance and the survey of its physical devices.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error/voxcpm_error.hpp"
#include "vulkan/runtime/device_choice.hpp"
#include "vulkan/runtime/loader.hpp"
#include "vulkan/runtime/vulkan_headers.hpp"

namespace tessalin::vulkan {

// What the layers and drivers report through VK_EXT_debug_utils (the validation layer when it is
// enabled from the environment, VK_INSTANCE_LAYERS): one call per message, on whatever thread
// raised it. Messages never go to standard output, which carries the MCP protocol.
enum class MessageSeverity { Info, Warning, Error };
using MessageSink = std::function<void(MessageSeverity severity, std::string_view message)>;

struct InstanceFunctions;  // the instance-level function table (instance.cpp)

class Instance {
public:
    // An instance of Vulkan 1.1 or later; `sink` hears every warning and error message of the
    // layers (none when the debug-utils extension is missing). Its failure names the result.
    static Result<std::shared_ptr<Instance>> create(std::shared_ptr<const Loader> loader, MessageSink sink);
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    // Every physical device, in enumeration order, with what the choice and the kernels need.
    Result<std::vector<PhysicalDeviceInfo>> survey() const;

    VkInstance handle() const { return instance_; }
    const InstanceFunctions& functions() const { return *functions_; }
    VkPhysicalDevice physical_device(std::uint32_t index) const;

private:
    Instance() = default;

    std::shared_ptr<const Loader> loader_;
    VkInstance instance_ = VK_NULL_HANDLE;
    VkDebugUtilsMessengerEXT messenger_ = VK_NULL_HANDLE;
    std::unique_ptr<MessageSink> sink_;  // stable address for the messenger's user data
    std::unique_ptr<InstanceFunctions> functions_;
    std::vector<VkPhysicalDevice> physical_devices_;
};

// The survey of this machine: the instance and its devices, or why there is none (no loader, no
// instance: the text that choose_device puts into its errors).
struct DeviceSurvey {
    std::shared_ptr<Instance> instance;  // null when `failure` is set
    std::vector<PhysicalDeviceInfo> devices;
    std::optional<std::string> failure;
};
DeviceSurvey survey_devices(MessageSink sink);

}  // namespace tessalin::vulkan
