#pragma once

// The model tree's layers as the passes on the device run them: a linear layer's weight (and
// bias) and an RMS norm's gain, found in the device copies of the tree's parameters.

#include <optional>
#include <string_view>

#include "error/voxcpm_error.hpp"
#include "minicpm4/layers.hpp"
#include "minicpm4/rms_norm.hpp"
#include "vulkan/kernels/linear.hpp"
#include "vulkan/kernels/tensors.hpp"
#include "vulkan/voxcpm2/device_weights.hpp"

namespace tessalin::vulkan {

struct DeviceLinear {
    WeightMatrix weight;  // [out, in]
    std::optional<WeightVector> bias;

    // y = f(x) W^T + b with the layer's bias; `output` says the rest (activation, residual).
    void record(CommandStream& stream, const LinearInput& input, LinearOutput output) const;
};

struct DeviceNorm {
    WeightVector gain;
    float eps = 0.0f;

    // The product input that normalises each row of x as it is read.
    LinearInput input(const Activations& x) const;
};

// `what` names the layer in the error of a parameter without a device copy.
Result<DeviceLinear> device_linear(const DeviceWeights& weights, const Linear& linear, std::string_view what);
Result<DeviceNorm> device_norm(const DeviceWeights& weights, const MiniCpmRmsNorm& norm, std::string_view what);
Result<WeightMatrix> device_matrix(const DeviceWeights& weights, const torch::Tensor& param, std::string_view what);

}  // namespace tessalin::vulkan
