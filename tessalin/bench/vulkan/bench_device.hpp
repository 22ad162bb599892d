#pragma once

// What the Vulkan benchmark programs share: a failed step ends the program with its message on
// standard error, the host's clock, and the device they measure, chosen as the server chooses it
// (SONAREL_DEVICE; unset, cpu or default: the best Vulkan device, a software one included) with
// the weights' type (f16, or f32 under SONAREL_DTYPE=float32).

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "error/voxcpm_error.hpp"
#include "vulkan/kernels/tensors.hpp"
#include "vulkan/runtime/device.hpp"
#include "vulkan/runtime/instance.hpp"

namespace tessalin::bench {

[[noreturn]] void fail(const std::string& what);

template <class T>
T check(Result<T> result, const char* what) {
    if (!result) fail(std::string(what) + ": " + result.error().message());
    return std::move(*result);
}
void check(Result<void> result, const char* what);

double now_seconds();

struct BenchDevice {
    vulkan::DeviceSurvey survey;
    vulkan::PhysicalDeviceInfo info;
    std::shared_ptr<vulkan::Device> device;
    vulkan::ElementType type = vulkan::ElementType::F16;
};

// Opens the device and prints a line naming it, the host's usable cores and the weights' type.
BenchDevice open_bench_device();

}  // namespace tessalin::bench
