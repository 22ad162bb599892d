#pragma once

// One MiniCPM4 decoder layer: normed self-attention and normed feed-forward block, each added
// to the residual stream (scaled by residual_scale when the stack uses it).

#include <cstdint>
#include <memory>
#include <optional>

#include <torch/nn/module.h>

#include "config/config.hpp"
#include "kernels/fused_norm.hpp"
#include "minicpm4/attention.hpp"
#include "minicpm4/kv_cache.hpp"
#include "minicpm4/mlp.hpp"
#include "minicpm4/rms_norm.hpp"
#include "minicpm4/rope.hpp"
#include "minicpm4/stack_sizes.hpp"
#include "minicpm4/tree_module.hpp"
#include "tensor/compute_device.hpp"

namespace tessalin {

// The result of one layer over a whole sequence.
struct DecoderLayerOutput {
    torch::Tensor hidden;  // [B, S, hidden_size]
    KvPair kv;             // the layer's keys and values, [B, num_kv_heads, S, head_dim]
};

class MiniCpmDecoderLayer : public TreeModule {
public:
    MiniCpmDecoderLayer(const MiniCpm4Config& config, const MiniCpmStackSizes& sizes,
                        std::optional<double> residual_scale, const ComputeDevice& device);

    // h [B, S, hidden_size]; see MiniCpmAttention::forward.
    DecoderLayerOutput forward(const torch::Tensor& h, const std::optional<RotaryRows>& rows, bool causal) const;

    // h [B, hidden_size] at `position`; see MiniCpmAttention::forward_step.
    torch::Tensor forward_step(const torch::Tensor& h, const std::optional<RotaryRows>& rows, KvPair& slot,
                               std::uint64_t position, const std::optional<torch::Tensor>& mask) const;

    std::shared_ptr<MiniCpmAttention> self_attn;
    std::shared_ptr<MiniCpmMlp> mlp;
    std::shared_ptr<MiniCpmRmsNorm> input_layernorm;
    std::shared_ptr<MiniCpmRmsNorm> post_attention_layernorm;
    // scale_depth / sqrt(num_hidden_layers) when use_mup is set: the factor of each sub-block's
    // output before it is added to the residual.
    std::optional<double> residual_scale;

private:
    torch::Tensor add_residual(const torch::Tensor& h, const torch::Tensor& branch) const;
    // The residual stream after the attention block and its post-attention norm.
    ResidualNorm add_residual_and_norm(const torch::Tensor& h, const torch::Tensor& branch) const;
    // forward with each norm made as the next product reads its rows, the SiLU gate as the down
    // product reads them, and both residual adds as the products store their outputs: five
    // parallel regions where the separate steps take nine. None (nothing computed) where the
    // products do not take that path; the bits are those of the separate steps.
    std::optional<DecoderLayerOutput> forward_in_few_passes(const torch::Tensor& h,
                                                            const std::optional<RotaryRows>& rows, bool causal) const;
};

}  // namespace tessalin
