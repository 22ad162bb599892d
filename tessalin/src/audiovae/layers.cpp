#include "audiovae/layers.hpp"

#include <torch/torch.h>

#include "error/guard.hpp"

namespace tessalin {

std::uint64_t causal_stride_padding(std::uint64_t rate) {
    const std::uint64_t half_up = rate / 2 + rate % 2;
    return 2 * half_up - rate % 2;
}

Snake1d::Snake1d(std::uint64_t channels, const ComputeDevice& device) : TreeModule("Snake1d") {
    alpha = add_initialized_parameter("alpha", {1, dim(channels), 1}, device, ParameterInitializer::ones());
}

CausalConv1d::CausalConv1d(const Conv1dShape& shape, std::uint64_t left_pad_, const ComputeDevice& device)
    : TreeModule("CausalConv1d"), left_pad(left_pad_) {
    conv = register_module("conv", std::make_shared<Conv1d>(shape, device));
}

CausalTransposeConv1d::CausalTransposeConv1d(std::uint64_t in_channels, std::uint64_t out_channels,
                                             std::uint64_t kernel_size, std::uint64_t stride, std::uint64_t trim_,
                                             const ComputeDevice& device)
    : TreeModule("CausalTransposeConv1d"), trim(trim_) {
    conv = register_module("conv",
                           std::make_shared<ConvTranspose1d>(in_channels, out_channels, kernel_size, stride, device));
}

CausalResidualUnit::CausalResidualUnit(std::uint64_t channels, std::uint64_t dilation, std::uint64_t groups,
                                       const ComputeDevice& device)
    : TreeModule("CausalResidualUnit") {
    snake1 = register_module("snake1", std::make_shared<Snake1d>(channels, device));
    conv1 = register_module(
        "conv1", std::make_shared<CausalConv1d>(
                     Conv1dShape{.in_channels = channels, .out_channels = channels, .kernel_size = 7,
                                 .dilation = dilation, .groups = groups},
                     6 * dilation, device));
    snake2 = register_module("snake2", std::make_shared<Snake1d>(channels, device));
    conv2 = register_module(
        "conv2", std::make_shared<CausalConv1d>(
                     Conv1dShape{.in_channels = channels, .out_channels = channels, .kernel_size = 1}, 0, device));
}

NoiseBlock::NoiseBlock(std::uint64_t channels, const ComputeDevice& device) : TreeModule("NoiseBlock") {
    linear = register_module(
        "linear", std::make_shared<CausalConv1d>(
                      Conv1dShape{.in_channels = channels, .out_channels = channels, .kernel_size = 1, .bias = false},
                      0, device));
}

Result<void> SampleRateConditionLayer::check_cond_type(const std::string& cond_type) {
    if (cond_type == "scale_bias" || cond_type == "scale_bias_init") return {};
    return std::unexpected(VoxCpmError::invalid_config("Only scale_bias cond_type is supported, got: " + cond_type));
}

Result<std::shared_ptr<SampleRateConditionLayer>> SampleRateConditionLayer::create(std::uint64_t rows,
                                                                                   std::uint64_t width,
                                                                                   const std::string& cond_type,
                                                                                   const ComputeDevice& device) {
    if (auto accepted = check_cond_type(cond_type); !accepted) return std::unexpected(accepted.error());
    return guard_library_call("building a sample-rate condition layer",
                              [&]() -> Result<std::shared_ptr<SampleRateConditionLayer>> {
                                  return std::make_shared<SampleRateConditionLayer>(rows, width, cond_type, device);
                              });
}

SampleRateConditionLayer::SampleRateConditionLayer(std::uint64_t rows, std::uint64_t width, std::string cond_type_,
                                                   const ComputeDevice& device)
    : TreeModule("SampleRateConditionLayer"), cond_type(std::move(cond_type_)) {
    scale_embed = register_module("scale_embed", std::make_shared<Embedding>(rows, width, device));
    bias_embed = register_module("bias_embed", std::make_shared<Embedding>(rows, width, device));
}

}  // namespace tessalin
