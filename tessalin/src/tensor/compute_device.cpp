#include "tensor/compute_device.hpp"

#include <torch/cuda.h>

namespace tessalin {

ComputeDevice ComputeDevice::select() {
    if (torch::cuda::is_available()) return ComputeDevice{c10::Device(c10::kCUDA, 0), c10::kHalf};
    return cpu();
}

std::string ComputeDevice::name() const {
    const char* type = dtype == c10::kHalf ? "f16" : dtype == c10::kBFloat16 ? "bf16" : "f32";
    return device.str() + " (" + type + ")";
}

}  // namespace tessalin
