/*
 * Defines thin modules over deferred parameters: Linear, Embedding, Conv1d and ConvTranspose1d.
 * Each registers its weights with a shape, device and initializer through add_deferred_parameter.
 * Linear routes its products through kernels that take an optional packed copy of the weight.
 * keep_panel_copy builds that copy for layers at least a threshold wide, and keep_panel_copies
 * applies it to every Linear in a module tree.
 */
#include "minicpm4/layers.hpp"

#include <torch/nn/module.h>

#include "kernels/bf16_products.hpp"
#include "kernels/linear_rows.hpp"

namespace tessalin {

Linear::Linear(std::uint64_t in, std::uint64_t out, bool with_bias, const ComputeDevice& device)
    : TreeModule("Linear"), in_features(in), out_features(out) {
    // The initializer's fan-in is the input width.
    const auto init = ParameterInitializer::kaiming_uniform(in);
    weight = add_deferred_parameter("weight", {dim(out), dim(in)}, device, init);
    if (with_bias) bias = add_deferred_parameter("bias", {dim(out)}, device, init);
}

torch::Tensor Linear::forward(const torch::Tensor& x) const {
    // The packed copy is passed when present, otherwise null.
    return kernels::linear(x, weight, bias, panel_copy_ ? &*panel_copy_ : nullptr);
}

std::optional<torch::Tensor> Linear::forward_gated(const torch::Tensor& gate_up) const {
    // The gated product runs only with a packed copy. Otherwise nullopt tells the caller to gate
    // and multiply separately.
    if (!panel_copy_) return std::nullopt;
    return kernels::gated_linear(gate_up, static_cast<std::int64_t>(in_features), weight, bias, &*panel_copy_);
}

std::optional<torch::Tensor> Linear::forward_fused(const torch::Tensor& x, const kernels::LinearRows& rows,
                                                   const kernels::ResidualAdd* residual) const {
    // nullopt from the kernel passes straight to the caller, which then runs the separate steps.
    return kernels::panel_linear(x, rows, weight, bias, panel_copy_ ? &*panel_copy_ : nullptr, residual);
}

void Linear::keep_panel_copy(std::uint64_t min_out_features) {
    // Any old copy is dropped first, and the new one is packed from the weight as it is now. With
    // threshold 1024, a layer 512 wide ends with no copy even if it had one.
    panel_copy_.reset();
    if (out_features >= min_out_features) panel_copy_ = kernels::PackedLinearWeight::pack(weight);
}

void keep_panel_copies(torch::nn::Module& root, std::uint64_t min_out_features) {
    // include_self means the root itself is covered when it is a Linear.
    for (const auto& module : root.modules(/*include_self=*/true))
        if (auto* linear = dynamic_cast<Linear*>(module.get())) linear->keep_panel_copy(min_out_features);
}

Embedding::Embedding(std::uint64_t rows, std::uint64_t width, const ComputeDevice& device)
    : TreeModule("Embedding"), num_embeddings(rows), embedding_dim(width) {
    weight = add_deferred_parameter("weight", {dim(rows), dim(width)}, device, ParameterInitializer::normal(0.0, 1.0));
}

torch::Tensor Embedding::forward(const torch::Tensor& indices) const {
    return torch::embedding(weight, indices);
}

Conv1d::Conv1d(const Conv1dShape& conv_shape, const ComputeDevice& device)
    : TreeModule("Conv1d"), shape(conv_shape) {
    // Per-group fan-in example: 256 input channels, 4 groups and kernel 3 give 64 channels per
    // group and a fan-in of 192.
    const std::uint64_t in_per_group = shape.in_channels / shape.groups;
    const auto init = ParameterInitializer::kaiming_uniform(in_per_group * shape.kernel_size);
    weight = add_deferred_parameter("weight", {dim(shape.out_channels), dim(in_per_group), dim(shape.kernel_size)},
                                    device, init);
    if (shape.bias) bias = add_deferred_parameter("bias", {dim(shape.out_channels)}, device, init);
}

torch::Tensor Conv1d::forward(const torch::Tensor& x) const {
    // Padding is 0.
    return kernels::conv1d(x, weight, bias, dim(shape.stride), 0, dim(shape.dilation), dim(shape.groups));
}

ConvTranspose1d::ConvTranspose1d(std::uint64_t in, std::uint64_t out, std::uint64_t kernel, std::uint64_t stride_,
                                 const ComputeDevice& device)
    : TreeModule("ConvTranspose1d"), in_channels(in), out_channels(out), kernel_size(kernel), stride(stride_) {
    // The weight layout is [in, out, kernel], and the fan-in is taken from out * kernel.
    const auto init = ParameterInitializer::kaiming_uniform(out * kernel);
    weight = add_deferred_parameter("weight", {dim(in), dim(out), dim(kernel)}, device, init);
    bias = add_deferred_parameter("bias", {dim(out)}, device, init);
}

torch::Tensor ConvTranspose1d::forward(const torch::Tensor& x) const {
    const std::vector<std::int64_t> strides{dim(stride)};
    const std::vector<std::int64_t> zero{0};
    const std::vector<std::int64_t> one{1};
    // Padding 0, output padding 0, groups 1, dilation 1: the output length is (L - 1) * stride +
    // kernel.
    return torch::conv_transpose1d(x, weight, bias, strides, zero, zero, 1, one);
}

}  // namespace tessalin
