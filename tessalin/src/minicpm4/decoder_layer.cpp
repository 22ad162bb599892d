#include "minicpm4/decoder_layer.hpp"

#include <c10/core/InferenceMode.h>
#include <torch/torch.h>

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
    return residual_scale ? h + branch * *residual_scale : h + branch;
}

DecoderLayerOutput MiniCpmDecoderLayer::forward(const torch::Tensor& h, const std::optional<RotaryRows>& rows,
                                                bool causal) const {
    c10::InferenceMode inference;
    AttentionOutput attention = self_attn->forward(input_layernorm->forward(h), rows, causal);
    const torch::Tensor attended = add_residual(h, attention.output);
    torch::Tensor hidden = add_residual(attended, mlp->forward(post_attention_layernorm->forward(attended)));
    return DecoderLayerOutput{std::move(hidden), std::move(attention.kv)};
}

torch::Tensor MiniCpmDecoderLayer::forward_step(const torch::Tensor& h, const std::optional<RotaryRows>& rows,
                                                KvPair& slot, std::uint64_t position,
                                                const std::optional<torch::Tensor>& mask) const {
    c10::InferenceMode inference;
    const torch::Tensor attention = self_attn->forward_step(input_layernorm->forward(h), rows, slot, position, mask);
    const torch::Tensor attended = add_residual(h, attention);
    return add_residual(attended, mlp->forward(post_attention_layernorm->forward(attended)));
}

}  // namespace tessalin
