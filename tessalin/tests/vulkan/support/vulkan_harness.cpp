/*
 * Sets up the one Vulkan instance and software device that a test binary shares, and turns every
 * layer message into a test failure. A static initializer registers the global environment and a
 * listener before main runs. The environment's SetUp refuses to start without the validation
 * settings, builds the instance with the collecting sink, and picks the software CPU device. The
 * sink appends messages under a mutex. The listener drains them at each test's start and end, and
 * TearDown drains those left after the device and instance are released.
 */
#include "vulkan/support/vulkan_harness.hpp"

#include <cstdlib>
#include <mutex>
#include <string_view>

#include <gtest/gtest.h>

#include "vulkan/support/loader_notice.hpp"

namespace tessalin::vulkan::testing {

namespace {

// The mutex guards messages between the sink, which the instance calls, and take_messages.
struct Collected {
    std::mutex mutex;
    std::vector<std::string> messages;
};

// A function-local static, so it exists the first time the sink or take_messages touches it,
// whatever order the binary's other statics start in.
Collected& collected() {
    static Collected instance;
    return instance;
}

struct Shared {
    std::shared_ptr<Instance> instance;
    PhysicalDeviceInfo device_info;
    std::shared_ptr<Device> device;
};

// Filled by VulkanEnvironment::SetUp; until then the accessors below return null pointers and an
// empty info.
Shared& shared() {
    static Shared instance;
    return instance;
}

std::string_view severity_text(MessageSeverity severity) {
    switch (severity) {
        case MessageSeverity::Error: return "error";
        case MessageSeverity::Warning: return "warning";
        case MessageSeverity::Info: return "info";
    }
    // Reached only for a value outside the three named severities.
    return "info";
}

// A substring match, so the variable may also name other layers or features besides value.
bool environment_has(const char* name, std::string_view value) {
    const char* text = std::getenv(name);
    return text != nullptr && std::string_view(text).find(value) != std::string_view::npos;
}

std::string joined(const std::vector<std::string>& messages) {
    std::string text;
    for (const std::string& message : messages) text += "\n  " + message;
    return text;
}

class VulkanEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // A failed ASSERT returns from SetUp at once, leaving shared() empty for the rest of the
        // run.
        ASSERT_TRUE(environment_has("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation") &&
                    environment_has("VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT") &&
                    std::getenv("XDG_CACHE_HOME") != nullptr)
            << "the Vulkan tests run under the validation layer with synchronization validation: run them through "
               "ctest, which sets VK_INSTANCE_LAYERS, VK_LAYER_ENABLES and XDG_CACHE_HOME";
        auto loader = Loader::open();
        ASSERT_TRUE(loader.has_value()) << loader.error().message();
        auto instance = Instance::create(*loader, collecting_sink());
        ASSERT_TRUE(instance.has_value()) << instance.error().message();
        auto devices = (*instance)->survey();
        ASSERT_TRUE(devices.has_value()) << devices.error().message();
        const PhysicalDeviceInfo* software = nullptr;
        // When several usable CPU-type devices are found, the last one in the survey's order wins.
        for (const PhysicalDeviceInfo& device : *devices)
            if (device.type == DeviceType::Cpu && !unusable_reason(device)) software = &device;
        ASSERT_NE(software, nullptr) << "no usable software Vulkan device (mesa-vulkan-drivers' llvmpipe)";
        // Kept in shared() so that make_test_device can create further devices on the same
        // instance and physical device.
        shared().instance = *instance;
        shared().device_info = *software;
        auto device = Device::create(shared().instance, shared().device_info);
        ASSERT_TRUE(device.has_value()) << device.error().message();
        shared().device = *device;
    }
    void TearDown() override {
        // The device is released before the instance, and only then are the messages taken, so
        // anything the layers report while these are destroyed fails the run.
        shared().device.reset();
        shared().instance.reset();
        const auto messages = take_messages();
        EXPECT_TRUE(messages.empty()) << "the Vulkan layers reported at the end of the run:" << joined(messages);
    }
};

// Fails each test during which the layers reported anything.
class MessageCheck : public ::testing::EmptyTestEventListener {
    // Messages left from before a test, such as from set-up or from the last test's teardown, fail
    // this test rather than go unseen.
    void OnTestStart(const ::testing::TestInfo&) override {
        const auto messages = take_messages();
        EXPECT_TRUE(messages.empty()) << "the Vulkan layers reported before this test:" << joined(messages);
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        const auto messages = take_messages();
        EXPECT_TRUE(messages.empty()) << "the Vulkan layers reported:" << joined(messages);
    }
};

// Runs during static initialization, before main. gtest takes ownership of both the environment
// and the listener.
[[maybe_unused]] const bool registered = [] {
    ::testing::AddGlobalTestEnvironment(new VulkanEnvironment);
    ::testing::UnitTest::GetInstance()->listeners().Append(new MessageCheck);
    return true;
}();

}  // namespace

MessageSink collecting_sink() {
    return [](MessageSeverity severity, std::string_view message) {
        // The loader's one expected notice is dropped before the lock is taken; every other
        // message is kept with its severity as a prefix.
        if (is_requested_layers_notice(message)) return;
        std::lock_guard lock(collected().mutex);
        collected().messages.push_back(std::string(severity_text(severity)) + ": " + std::string(message));
    };
}

std::vector<std::string> take_messages() {
    std::lock_guard lock(collected().mutex);
    // exchange leaves the list empty, so each message is handed out only once.
    return std::exchange(collected().messages, {});
}

std::shared_ptr<Instance> test_instance() { return shared().instance; }

const PhysicalDeviceInfo& test_device_info() { return shared().device_info; }

std::shared_ptr<Device> test_device() { return shared().device; }

// On failure this records a non-fatal failure and returns null, so the calling test fails rather
// than aborting the binary.
std::shared_ptr<Device> make_test_device(const DeviceOptions& options) {
    auto device = Device::create(shared().instance, shared().device_info, options);
    if (!device) {
        ADD_FAILURE() << device.error().message();
        return nullptr;
    }
    return *device;
}

// Returns null after recording the failure, in the same way as make_test_device.
std::unique_ptr<CommandStream> make_stream(const std::shared_ptr<Device>& device) {
    auto stream = CommandStream::create(device);
    if (!stream) {
        ADD_FAILURE() << stream.error().message();
        return nullptr;
    }
    return std::move(*stream);
}

}  // namespace tessalin::vulkan::testing
