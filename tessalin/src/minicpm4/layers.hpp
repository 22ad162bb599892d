#pragma once

// The parameter-holding layers of the tensor library as the model tree uses them. Weights
// are created uninitialised and drawn later only when no checkpoint supplies them (see
// tree_module.hpp). Sizes are checked by the callers before construction.

#include <cstdint>
#include <optional>

#include <torch/nn/module.h>

#include "kernels/linear_rows.hpp"
#include "kernels/panel_linear.hpp"
#include "minicpm4/tree_module.hpp"
#include "tensor/compute_device.hpp"

namespace tessalin {

// y = x W^T + b. `weight` is [out_features, in_features]; `bias` [out_features] is undefined
// for a layer without bias. Both start as Kaiming-uniform over the fan-in in_features.
class Linear : public TreeModule {
public:
    static constexpr std::uint64_t kPanelCopyMinOutFeatures = 256;

    Linear(std::uint64_t in_features, std::uint64_t out_features, bool with_bias, const ComputeDevice& device);

    torch::Tensor forward(const torch::Tensor& x) const;
    // forward(silu(gate) * up) for gate_up [..., 2 * in_features] (gate, then up), where the panel
    // kernel can make the gated values as it reads them (see kernels::gated_linear); None elsewhere.
    std::optional<torch::Tensor> forward_gated(const torch::Tensor& gate_up) const;
    // The product with its rows made from x as `rows` says (x itself, normed or gated) and its
    // outputs added to `residual` when given, in one pass where kernels::panel_linear takes it;
    // None elsewhere (the caller then runs the steps apart).
    std::optional<torch::Tensor> forward_fused(const torch::Tensor& x, const kernels::LinearRows& rows,
                                               const kernels::ResidualAdd* residual = nullptr) const;

    // Keeps a panel copy of the current weight for products of many rows (see
    // kernels::PackedLinearWeight): as much memory again as the weight, so only for the small
    // stacks that run a few dozen rows per step. Call it after the weights are loaded; a weight
    // changed later makes the copy lapse. Nothing is kept where the panel kernel does not apply,
    // nor for fewer than `min_out_features` outputs: too few panels to share among the threads,
    // where the row kernel is faster.
    void keep_panel_copy(std::uint64_t min_out_features = kPanelCopyMinOutFeatures);
    bool has_panel_copy() const { return panel_copy_.has_value(); }

    torch::Tensor weight;
    torch::Tensor bias;
    std::uint64_t in_features;
    std::uint64_t out_features;

private:
    std::optional<kernels::PackedLinearWeight> panel_copy_;
};

// keep_panel_copy on every Linear under `root` (root included).
void keep_panel_copies(torch::nn::Module& root, std::uint64_t min_out_features = Linear::kPanelCopyMinOutFeatures);

// A lookup table [num_embeddings, embedding_dim], initially normal with mean 0 and deviation 1.
class Embedding : public TreeModule {
public:
    Embedding(std::uint64_t num_embeddings, std::uint64_t embedding_dim, const ComputeDevice& device);

    torch::Tensor forward(const torch::Tensor& indices) const;

    torch::Tensor weight;
    std::uint64_t num_embeddings;
    std::uint64_t embedding_dim;
};

struct Conv1dShape {
    std::uint64_t in_channels = 0;
    std::uint64_t out_channels = 0;
    std::uint64_t kernel_size = 1;
    std::uint64_t stride = 1;
    std::uint64_t dilation = 1;
    std::uint64_t groups = 1;
    bool bias = true;
};

// A one-dimensional convolution without built-in padding: `weight` [out, in/groups, kernel],
// `bias` [out] (undefined without bias), Kaiming-uniform over the fan-in (in/groups)*kernel.
class Conv1d : public TreeModule {
public:
    Conv1d(const Conv1dShape& shape, const ComputeDevice& device);

    torch::Tensor forward(const torch::Tensor& x) const;

    torch::Tensor weight;
    torch::Tensor bias;
    Conv1dShape shape;
};

// A one-dimensional transposed convolution (dilation 1, groups 1, padding 0, output padding 0):
// `weight` [in, out, kernel], `bias` [out], Kaiming-uniform over the fan-in out*kernel.
class ConvTranspose1d : public TreeModule {
public:
    ConvTranspose1d(std::uint64_t in_channels, std::uint64_t out_channels, std::uint64_t kernel_size,
                    std::uint64_t stride, const ComputeDevice& device);

    torch::Tensor forward(const torch::Tensor& x) const;

    torch::Tensor weight;
    torch::Tensor bias;
    std::uint64_t in_channels;
    std::uint64_t out_channels;
    std::uint64_t kernel_size;
    std::uint64_t stride;
};

}  // namespace tessalin
