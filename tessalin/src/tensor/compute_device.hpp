#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <c10/core/Device.h>
#include <c10/core/ScalarType.h>

#include "error/voxcpm_error.hpp"

namespace tessalin {

// The kind of device that runs the model: the CPU, through the tensor library, or a Vulkan
// device (every GPU), through our own kernels.
enum class DeviceKind : std::uint8_t { Cpu, Vulkan };

// The device the model runs on and the element type of its weights there (activations and
// sums are f32 wherever the weights are 16-bit, but on the CPU in bfloat16). By default
// bfloat16 on the CPU (its build has no half-precision matrix multiply or convolution) and
// IEEE half on Vulkan (which takes no bfloat16); the SONAREL_DTYPE setting can choose float32.
struct ComputeDevice {
    // Where the model tree's tensors live: the CPU, or for a Vulkan model the meta device (the
    // tree names shapes and element types; the values live in the Vulkan device's memory).
    c10::Device device{c10::kCPU};
    c10::ScalarType dtype{c10::kBFloat16};
    DeviceKind kind = DeviceKind::Cpu;

    static ComputeDevice cpu() { return ComputeDevice{}; }
    static ComputeDevice vulkan(c10::ScalarType dtype) { return ComputeDevice{c10::Device(c10::kMeta), dtype, DeviceKind::Vulkan}; }

    // A device of `kind` with the element type the SONAREL_DTYPE setting names: "float32",
    // "bfloat16" (the CPU only) or "float16" (Vulkan only); none or an empty text keeps the
    // kind's default type. Any other text, and a type the kind does not take, is an
    // InvalidConfig error naming the setting.
    static Result<ComputeDevice> from_setting(const std::optional<std::string>& value, DeviceKind kind = DeviceKind::Cpu);

    // The name shown in the server's ready line: "cpu (bf16)", "cpu (f32)", "vulkan (f16)",
    // "vulkan (f32)".
    std::string name() const;
};

}  // namespace tessalin
