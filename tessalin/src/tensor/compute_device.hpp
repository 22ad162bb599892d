#pragma once

#include <string>

#include <c10/core/Device.h>
#include <c10/core/ScalarType.h>

namespace tessalin {

// The device the model runs on and the 16-bit element type of its weights and
// activations there: IEEE half on CUDA, bfloat16 on the CPU (the CPU build has no
// half-precision matrix multiply or convolution).
struct ComputeDevice {
    c10::Device device{c10::kCPU};
    c10::ScalarType dtype{c10::kBFloat16};

    // CUDA with half when a CUDA device is available, otherwise the CPU with bfloat16.
    static ComputeDevice select();
    static ComputeDevice cpu() { return ComputeDevice{}; }

    // The name shown in the server's ready line, e.g. "cpu (bf16)" or "cuda:0 (f16)".
    std::string name() const;
};

}  // namespace tessalin
