/*
 * Creates the Vulkan instance from a loader and routes layer messages to a caller-supplied sink.
 * It also loads the instance-level commands and lists the physical devices. create refuses loaders
 * that offer only 1.0. It turns on the debug-utils extension when offered, so layer messages reach
 * the sink during creation and afterwards. The destructor releases the messenger before the
 * instance.
 */
#include "vulkan/runtime/instance.hpp"

#include <algorithm>
#include <cstring>

#include "vulkan/runtime/instance_functions.hpp"
#include "vulkan/runtime/vk_result.hpp"

namespace tessalin::vulkan {

namespace {

VKAPI_ATTR VkBool32 VKAPI_CALL deliver_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                               VkDebugUtilsMessageTypeFlagsEXT /*types*/,
                                               const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
    const auto* sink = static_cast<const MessageSink*>(user);
    // The error bit takes precedence over the warning bit, and anything else counts as Info.
    const MessageSeverity level = (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) != 0 ? MessageSeverity::Error
                                  : (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) != 0
                                      ? MessageSeverity::Warning
                                      : MessageSeverity::Info;
    // A callback without text still reaches the sink with a placeholder, so the sink never gets a
    // null string.
    const char* text = data != nullptr && data->pMessage != nullptr ? data->pMessage : "(no message text)";
    // A null or empty sink drops the message.
    if (sink != nullptr && *sink) (*sink)(level, text);
    return VK_FALSE;  // the call that raised it goes on
}

// Warnings and errors of every kind. Given to the instance's creation too, so that what the
// layers say while the instance is made or destroyed also reaches the sink: a layer that hears
// no messenger of the program's own prints to standard output.
VkDebugUtilsMessengerCreateInfoEXT messenger_info(const MessageSink* sink) {
    VkDebugUtilsMessengerCreateInfoEXT info{};
    info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
    info.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                       VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    info.pfnUserCallback = deliver_message;
    // The pointer must stay valid as long as the messenger exists; create points it at a heap-held
    // sink owned by the Instance.
    info.pUserData = const_cast<MessageSink*>(sink);
    return info;
}

bool has_instance_extension(PFN_vkGetInstanceProcAddr get, const char* name) {
    auto enumerate = reinterpret_cast<PFN_vkEnumerateInstanceExtensionProperties>(
        get(VK_NULL_HANDLE, "vkEnumerateInstanceExtensionProperties"));
    if (enumerate == nullptr) return false;
    std::uint32_t count = 0;
    // Any result but success on the counting call is treated as "extension absent".
    if (enumerate(nullptr, &count, nullptr) != VK_SUCCESS) return false;
    std::vector<VkExtensionProperties> extensions(count);
    // VK_INCOMPLETE is non-negative and accepted; the resize below keeps only the entries actually
    // written.
    if (enumerate(nullptr, &count, extensions.data()) < 0) return false;
    extensions.resize(count);
    return std::any_of(extensions.begin(), extensions.end(),
                       [&](const VkExtensionProperties& e) { return std::strcmp(e.extensionName, name) == 0; });
}

}  // namespace

Result<std::shared_ptr<Instance>> Instance::create(std::shared_ptr<const Loader> loader, MessageSink sink) {
    const PFN_vkGetInstanceProcAddr get = loader->get_instance_proc_addr();
    auto enumerate_version =
        reinterpret_cast<PFN_vkEnumerateInstanceVersion>(get(VK_NULL_HANDLE, "vkEnumerateInstanceVersion"));
    // A loader without vkEnumerateInstanceVersion only supports 1.0, so 1.0 is assumed; a failing
    // query is treated the same way.
    std::uint32_t loader_version = VK_API_VERSION_1_0;
    if (enumerate_version != nullptr && enumerate_version(&loader_version) != VK_SUCCESS)
        loader_version = VK_API_VERSION_1_0;
    if (loader_version < VK_API_VERSION_1_1)
        return std::unexpected(VoxCpmError::unsupported("the Vulkan loader of this system offers Vulkan 1.0 only"));
    auto create_instance = reinterpret_cast<PFN_vkCreateInstance>(get(VK_NULL_HANDLE, "vkCreateInstance"));
    if (create_instance == nullptr)
        return std::unexpected(VoxCpmError::unsupported("the Vulkan loader has no vkCreateInstance"));

    std::shared_ptr<Instance> instance(new Instance());
    instance->loader_ = std::move(loader);
    // The sink sits on the heap so its address stays fixed for the layers' callbacks.
    instance->sink_ = std::make_unique<MessageSink>(std::move(sink));

    const bool debug_utils = has_instance_extension(get, VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    const VkDebugUtilsMessengerCreateInfoEXT messenger = messenger_info(instance->sink_.get());
    const char* extensions[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};

    VkApplicationInfo application{};
    application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    application.pApplicationName = "sonarel";
    application.pEngineName = "tessalin";
    // The requested API version is capped at 1.3: a 1.4 loader still gets 1.3.
    application.apiVersion = std::min<std::uint32_t>(loader_version, VK_API_VERSION_1_3);
    VkInstanceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    // Chaining the messenger info here catches messages from instance creation and destruction
    // themselves.
    info.pNext = debug_utils ? &messenger : nullptr;
    info.pApplicationInfo = &application;
    info.enabledExtensionCount = debug_utils ? 1 : 0;
    info.ppEnabledExtensionNames = extensions;
    if (const VkResult result = create_instance(&info, nullptr, &instance->instance_); result != VK_SUCCESS) {
        // The handle is reset so the destructor skips destroying an instance that was never made.
        instance->instance_ = VK_NULL_HANDLE;
        return std::unexpected(vulkan_error("creating the Vulkan instance", result));
    }

    instance->functions_ = std::make_unique<InstanceFunctions>();
    InstanceFunctions& f = *instance->functions_;
// Commands are looked up through this instance, after it exists.
#define TESSALIN_VULKAN_LOAD(name) f.name = reinterpret_cast<PFN_##name>(get(instance->instance_, #name));
    TESSALIN_VULKAN_INSTANCE_FUNCTIONS(TESSALIN_VULKAN_LOAD)
    if (debug_utils) {
        TESSALIN_VULKAN_DEBUG_UTILS_FUNCTIONS(TESSALIN_VULKAN_LOAD)
    }
#undef TESSALIN_VULKAN_LOAD
#define TESSALIN_VULKAN_CHECK(name) \
    if (f.name == nullptr) return std::unexpected(VoxCpmError::unsupported("the Vulkan instance has no " #name));
    TESSALIN_VULKAN_INSTANCE_FUNCTIONS(TESSALIN_VULKAN_CHECK)
#undef TESSALIN_VULKAN_CHECK

    if (f.vkCreateDebugUtilsMessengerEXT != nullptr && f.vkDestroyDebugUtilsMessengerEXT != nullptr) {
        if (const VkResult result =
                f.vkCreateDebugUtilsMessengerEXT(instance->instance_, &messenger, nullptr, &instance->messenger_);
            result != VK_SUCCESS) {
            instance->messenger_ = VK_NULL_HANDLE;
            return std::unexpected(vulkan_error("installing the Vulkan message handler", result));
        }
    }

    // Standard two-call enumeration. VK_INCOMPLETE is accepted and the list is trimmed to the
    // count written.
    std::uint32_t count = 0;
    VkResult result = f.vkEnumeratePhysicalDevices(instance->instance_, &count, nullptr);
    if (result == VK_SUCCESS) {
        instance->physical_devices_.resize(count);
        result = f.vkEnumeratePhysicalDevices(instance->instance_, &count, instance->physical_devices_.data());
        instance->physical_devices_.resize(count);
    }
    if (result != VK_SUCCESS && result != VK_INCOMPLETE)
        return std::unexpected(vulkan_error("listing the Vulkan devices", result));
    return instance;
}

Instance::~Instance() {
    if (instance_ == VK_NULL_HANDLE) return;
    // The messenger goes first because it belongs to the instance.
    if (messenger_ != VK_NULL_HANDLE) functions_->vkDestroyDebugUtilsMessengerEXT(instance_, messenger_, nullptr);
    if (functions_ && functions_->vkDestroyInstance != nullptr) functions_->vkDestroyInstance(instance_, nullptr);
}

VkPhysicalDevice Instance::physical_device(std::uint32_t index) const {
    // An index past the enumerated devices yields VK_NULL_HANDLE rather than failing.
    return index < physical_devices_.size() ? physical_devices_[index] : VK_NULL_HANDLE;
}

}  // namespace tessalin::vulkan
