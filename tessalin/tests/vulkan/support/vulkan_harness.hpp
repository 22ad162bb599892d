#pragma once

// What every Vulkan test binary shares: it runs under the Khronos validation layer with
// synchronization validation (ctest sets VK_INSTANCE_LAYERS, VK_LAYER_ENABLES and XDG_CACHE_HOME;
// run by hand, the binary refuses to start without them), on the machine's software device
// (llvmpipe), and every message the layers send fails the test during which it came. A test that
// provokes a message on purpose takes it with take_messages().

#include <memory>
#include <string>
#include <vector>

#include "vulkan/runtime/command_stream.hpp"
#include "vulkan/runtime/device.hpp"
#include "vulkan/runtime/instance.hpp"

namespace tessalin::vulkan::testing {

// A sink that collects every message for the running test.
MessageSink collecting_sink();
// The messages collected since the last call, each "<severity>: <text>".
std::vector<std::string> take_messages();

// The binary's instance, with the collecting sink.
std::shared_ptr<Instance> test_instance();
// The software device the tests run on, as the survey found it.
const PhysicalDeviceInfo& test_device_info();
// A device on it: the binary's shared one, or with test seams a new one.
std::shared_ptr<Device> test_device();
std::shared_ptr<Device> make_test_device(const DeviceOptions& options);
// A new stream on `device`.
std::unique_ptr<CommandStream> make_stream(const std::shared_ptr<Device>& device);

}  // namespace tessalin::vulkan::testing
