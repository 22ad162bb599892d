#pragma once

// The Vulkan device a benchmark runs on: the one SONAREL_DEVICE chooses for the server, except
// that unset, empty or "cpu" take the best Vulkan device, a software one included (a benchmark of
// the Vulkan path always has one). What the loader and layers say goes to standard error.

#include <memory>
#include <string>

#include "error/voxcpm_error.hpp"
#include "vulkan/runtime/device.hpp"

namespace tessalin::vulkan::bench {

Result<std::shared_ptr<Device>> open_bench_device();

// "device <name> (<type>), driver <driver> | cores <n> (<m> usable by this process)": what every
// figure of a Vulkan benchmark is printed beside.
std::string device_and_cores_line(const PhysicalDeviceInfo& device);

}  // namespace tessalin::vulkan::bench
