/*
 * Looks up the device copies of a CPU model's linear and norm weights and records linear layers
 * with them. Each failed lookup returns an error naming the module.
 */
#include "vulkan/minicpm4/layers.hpp"

#include <fmt/format.h>

namespace tessalin::vulkan {

namespace {

VoxCpmError missing(std::string_view what) {
    return VoxCpmError::other(fmt::format("{} has no copy on the Vulkan device", what));
}

}  // namespace

void DeviceLinear::record(CommandStream& stream, const LinearInput& input, LinearOutput output) const {
    // The output is taken by value, so setting the bias changes a copy. Any bias already in the
    // output, nullopt included, is replaced.
    output.bias = bias;
    record_linear(stream, weight, input, output);
}

LinearInput DeviceNorm::input(const Activations& x) const {
    // A norm is not recorded on its own: it becomes the input transform of the linear that reads
    // x.
    return LinearInput{x, InputTransform::RmsNorm, gain, eps};
}

Result<WeightMatrix> device_matrix(const DeviceWeights& weights, const torch::Tensor& param, std::string_view what) {
    if (!param.defined() || !weights.contains(param)) return std::unexpected(missing(what));
    return weights.matrix(param);
}

Result<DeviceLinear> device_linear(const DeviceWeights& weights, const Linear& linear, std::string_view what) {
    auto weight = device_matrix(weights, linear.weight, what);
    if (!weight) return std::unexpected(weight.error());
    DeviceLinear device{std::move(*weight), std::nullopt};
    // An undefined bias leaves nullopt. A defined bias missing from the weights fails with its own
    // name.
    if (linear.bias.defined()) {
        if (!weights.contains(linear.bias)) return std::unexpected(missing(fmt::format("the bias of {}", what)));
        device.bias = weights.vector(linear.bias);
    }
    return device;
}

Result<DeviceNorm> device_norm(const DeviceWeights& weights, const MiniCpmRmsNorm& norm, std::string_view what) {
    if (!weights.contains(norm.weight)) return std::unexpected(missing(what));
    return DeviceNorm{weights.vector(norm.weight), static_cast<float>(norm.eps)};
}

}  // namespace tessalin::vulkan
