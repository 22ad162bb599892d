#include "tensor/compute_device.hpp"

#include <torch/cuda.h>

#include "error/error_value.hpp"

namespace tessalin {

namespace {

c10::Device preferred_device() {
    return torch::cuda::is_available() ? c10::Device(c10::kCUDA, 0) : c10::Device(c10::kCPU);
}

}  // namespace

ComputeDevice ComputeDevice::select() {
    const c10::Device device = preferred_device();
    return ComputeDevice{device, device.is_cuda() ? c10::kHalf : c10::kBFloat16};
}

Result<ComputeDevice> ComputeDevice::from_setting(const std::optional<std::string>& value) {
    return from_setting(value, preferred_device());
}

Result<ComputeDevice> ComputeDevice::from_setting(const std::optional<std::string>& value, c10::Device device) {
    // Empty counts as unset, as a host's settings may leave a variable.
    if (!value || value->empty()) return ComputeDevice{device, device.is_cuda() ? c10::kHalf : c10::kBFloat16};
    if (*value == "float32") return ComputeDevice{device, c10::kFloat};
    if (*value == "bfloat16") return ComputeDevice{device, c10::kBFloat16};
    if (*value == "float16") {
        if (device.is_cpu())
            return std::unexpected(VoxCpmError::invalid_config(
                "SONAREL_DTYPE float16 needs a CUDA device (the cpu has no half-precision matrix multiply); "
                "use float32 or bfloat16 on the cpu"));
        return ComputeDevice{device, c10::kHalf};
    }
    return std::unexpected(VoxCpmError::invalid_config("SONAREL_DTYPE must be float32, bfloat16 or float16, got " +
                                                       debug_quote(*value)));
}

std::string ComputeDevice::name() const {
    const char* type = dtype == c10::kHalf ? "f16" : dtype == c10::kBFloat16 ? "bf16" : "f32";
    return device.str() + " (" + type + ")";
}

}  // namespace tessalin
