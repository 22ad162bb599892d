#pragma once

#include <optional>
#include <string>

#include <c10/core/Device.h>
#include <c10/core/ScalarType.h>

#include "error/voxcpm_error.hpp"

namespace tessalin {

// The device the model runs on and the element type of its weights and activations there.
// By default IEEE half on CUDA and bfloat16 on the CPU (the CPU build has no half-precision
// matrix multiply or convolution); the SONAREL_DTYPE setting can choose another type.
struct ComputeDevice {
    c10::Device device{c10::kCPU};
    c10::ScalarType dtype{c10::kBFloat16};

    // CUDA with half when a CUDA device is available, otherwise the CPU with bfloat16.
    static ComputeDevice select();
    static ComputeDevice cpu() { return ComputeDevice{}; }

    // The device of select() with the element type the SONAREL_DTYPE setting names:
    // "float32", "bfloat16" or "float16"; none or an empty text keeps the default type. Any
    // other text is an InvalidConfig error naming the setting, the accepted values and the
    // text; float16 on the CPU one that says it needs a CUDA device.
    static Result<ComputeDevice> from_setting(const std::optional<std::string>& value);
    // The same on a given device.
    static Result<ComputeDevice> from_setting(const std::optional<std::string>& value, c10::Device device);

    // The name shown in the server's ready line, e.g. "cpu (bf16)" or "cuda:0 (f16)".
    std::string name() const;
};

}  // namespace tessalin
