#include "minicpm4/decoder_layer.hpp"

#include <c10/core/InferenceMode.h>
#include <torch/types.h>

#include "kernels/fused_elementwise.hpp"
#include "kernels/fused_norm.hpp"
#include "kernels/fused_switch.hpp"

namespace tessalin {

MiniCpmDecoderLayer::MiniCpmDecoderLayer(const MiniCpm4Config& config, const MiniCpmStackSizes& sizes,
                                         std::optional<double> residual_scale_, const ComputeDevice& device)
    : TreeModule("MiniCpmDecoderLayer"), residual_scale(residual_scale_) {
    const double eps = static_cast<double>(config.rms_norm_eps);
    self_attn = register_module("self_attn", std::make_shared<MiniCpmAttention>(config, sizes, device));
    mlp = register_module("mlp", std::make_shared<MiniCpmMlp>(config, device));
    input_layernorm = register_module("input_layernorm", std::make_shared<MiniCpmRmsNorm>(config.hidden_size, eps, device));
    post_attention_layernorm =
        register_module("post_attention_layernorm", std::make_shared<MiniCpmRmsNorm>(config.hidden_size, eps, device));
}

torch::Tensor MiniCpmDecoderLayer::add_residual(const torch::Tensor& h, const torch::Tensor& branch) const {
    if (fused_elementwise_enabled() && fused_elementwise_handles(h) && branch.scalar_type() == h.scalar_type() &&
        branch.sizes() == h.sizes())
        return fused_scaled_add(h, branch, residual_scale);
    return residual_scale ? h + branch * *residual_scale : h + branch;
}

ResidualNorm MiniCpmDecoderLayer::add_residual_and_norm(const torch::Tensor& h, const torch::Tensor& branch) const {
    const MiniCpmRmsNorm& next_norm = *post_attention_layernorm;
    if (fused_elementwise_enabled() && fused_rms_norm_handles(h, next_norm.weight) &&
        branch.scalar_type() == h.scalar_type() && branch.sizes() == h.sizes())
        return fused_residual_rms_norm(h, branch, residual_scale, next_norm.weight, static_cast<float>(next_norm.eps));
    torch::Tensor sum = add_residual(h, branch);
    torch::Tensor normed = next_norm.forward(sum);
    return ResidualNorm{std::move(sum), std::move(normed)};
}

DecoderLayerOutput MiniCpmDecoderLayer::forward(const torch::Tensor& h, const std::optional<RotaryRows>& rows,
                                                bool causal) const {
    c10::InferenceMode inference;
    AttentionOutput attention = self_attn->forward(input_layernorm->forward(h), rows, causal);
    const ResidualNorm attended = add_residual_and_norm(h, attention.output);
    torch::Tensor hidden = add_residual(attended.sum, mlp->forward(attended.normed));
    return DecoderLayerOutput{std::move(hidden), std::move(attention.kv)};
}

torch::Tensor MiniCpmDecoderLayer::forward_step(const torch::Tensor& h, const std::optional<RotaryRows>& rows,
                                                KvPair& slot, std::uint64_t position,
                                                const std::optional<torch::Tensor>& mask) const {
    c10::InferenceMode inference;
    const torch::Tensor attention = self_attn->forward_step(input_layernorm->forward(h), rows, slot, position, mask);
    const ResidualNorm attended = add_residual_and_norm(h, attention);
    return add_residual(attended.sum, mlp->forward(attended.normed));
}

}  // namespace tessalin
