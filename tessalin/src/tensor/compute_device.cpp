/*
 * Turns the SONAREL_DTYPE text into a ComputeDevice, checking the element type against the device
 * kind, and names a device for display.
 */
#include "tensor/compute_device.hpp"

#include "error/error_value.hpp"

namespace tessalin {

namespace {

// Vulkan goes through vulkan(), which puts the model tree on the meta device.
ComputeDevice of_kind(DeviceKind kind, c10::ScalarType dtype) {
    return kind == DeviceKind::Cpu ? ComputeDevice{c10::Device(c10::kCPU), dtype, kind} : ComputeDevice::vulkan(dtype);
}

}  // namespace

Result<ComputeDevice> ComputeDevice::from_setting(const std::optional<std::string>& value, DeviceKind kind) {
    const bool cpu = kind == DeviceKind::Cpu;
    // Empty counts as unset, as a host's settings may leave a variable.
    if (!value || value->empty()) return of_kind(kind, cpu ? c10::kBFloat16 : c10::kHalf);
    // float32 is taken by both kinds.
    if (*value == "float32") return of_kind(kind, c10::kFloat);
    if (*value == "bfloat16") {
        if (!cpu)
            return std::unexpected(VoxCpmError::invalid_config(
                "SONAREL_DTYPE bfloat16 needs the cpu (the Vulkan kernels keep no bfloat16 weights); "
                "use float16 or float32 on a Vulkan device"));
        return of_kind(kind, c10::kBFloat16);
    }
    if (*value == "float16") {
        if (cpu)
            return std::unexpected(VoxCpmError::invalid_config(
                "SONAREL_DTYPE float16 needs a Vulkan device (the cpu has no half-precision matrix multiply); "
                "use float32 or bfloat16 on the cpu"));
        return of_kind(kind, c10::kHalf);
    }
    // Comparison is exact, so "Float32" or "fp16" lands here, quoted in the message.
    return std::unexpected(VoxCpmError::invalid_config("SONAREL_DTYPE must be float32, bfloat16 or float16, got " +
                                                       debug_quote(*value)));
}

std::string ComputeDevice::name() const {
    // Any type other than half or bfloat16 is shown as f32.
    const char* type = dtype == c10::kHalf ? "f16" : dtype == c10::kBFloat16 ? "bf16" : "f32";
    return std::string(kind == DeviceKind::Cpu ? "cpu" : "vulkan") + " (" + type + ")";
}

}  // namespace tessalin
