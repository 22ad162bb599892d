/*
 * Runs one pre-norm decoder layer: RMS-norm, attention, residual add, RMS-norm, feed-forward,
 * residual add. forward first tries forward_in_few_passes, which folds the norms, the SiLU gate
 * and the residual adds into the fused products. If that returns nullopt, forward runs the
 * separate steps. forward_step is the one-position variant working on the KV cache and always
 * takes the separate steps. Even so, add_residual and add_residual_and_norm each pick a fused
 * elementwise kernel when their type and shape tests pass. When residual_scale is set, it
 * multiplies each branch before the add.
 */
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
    // Both norms share this eps.
    const double eps = static_cast<double>(config.rms_norm_eps);
    self_attn = register_module("self_attn", std::make_shared<MiniCpmAttention>(config, sizes, device));
    mlp = register_module("mlp", std::make_shared<MiniCpmMlp>(config, device));
    input_layernorm = register_module("input_layernorm", std::make_shared<MiniCpmRmsNorm>(config.hidden_size, eps, device));
    post_attention_layernorm =
        register_module("post_attention_layernorm", std::make_shared<MiniCpmRmsNorm>(config.hidden_size, eps, device));
}

torch::Tensor MiniCpmDecoderLayer::add_residual(const torch::Tensor& h, const torch::Tensor& branch) const {
    // The fused add is used only when branch matches h in type and shape. Otherwise ordinary
    // broadcasting arithmetic runs, e.g. scale 0.2 gives h + 0.2·branch.
    if (fused_elementwise_enabled() && fused_elementwise_handles(h) && branch.scalar_type() == h.scalar_type() &&
        branch.sizes() == h.sizes())
        return fused_scaled_add(h, branch, residual_scale);
    return residual_scale ? h + branch * *residual_scale : h + branch;
}

ResidualNorm MiniCpmDecoderLayer::add_residual_and_norm(const torch::Tensor& h, const torch::Tensor& branch) const {
    const MiniCpmRmsNorm& next_norm = *post_attention_layernorm;
    // One kernel returns both the sum and its norm. The fallback builds the same pair in two
    // steps.
    if (fused_elementwise_enabled() && fused_rms_norm_handles(h, next_norm.weight) &&
        branch.scalar_type() == h.scalar_type() && branch.sizes() == h.sizes())
        return fused_residual_rms_norm(h, branch, residual_scale, next_norm.weight, static_cast<float>(next_norm.eps));
    torch::Tensor sum = add_residual(h, branch);
    torch::Tensor normed = next_norm.forward(sum);
    return ResidualNorm{std::move(sum), std::move(normed)};
}

std::optional<DecoderLayerOutput> MiniCpmDecoderLayer::forward_in_few_passes(const torch::Tensor& h,
                                                                             const std::optional<RotaryRows>& rows,
                                                                             bool causal) const {
    // Both norm weights are tested before any work, so this early nullopt means nothing was
    // computed.
    if (!fused_elementwise_enabled() || !fused_rms_norm_handles(h, input_layernorm->weight) ||
        !fused_rms_norm_handles(h, post_attention_layernorm->weight))
        return std::nullopt;
    const MiniCpmAttention& attention = *self_attn;
    const auto normed_by = [](const MiniCpmRmsNorm& norm) {
        return kernels::LinearRows{kernels::RowSource::Normed, norm.weight, static_cast<float>(norm.eps)};
    };
    // The projection normalizes h's rows as it reads them, using the input norm's weight and eps.
    // If it declines, the fused attempt is abandoned before any output is made.
    std::optional<torch::Tensor> qkv = attention.qkv_proj->forward_fused(h, normed_by(*input_layernorm));
    if (!qkv) return std::nullopt;
    AttendedHeads attended = attention.attend(*qkv, rows, causal);
    const kernels::ResidualAdd onto_input{h, residual_scale, false};
    // o_proj adds its result onto h, scaled by residual_scale, into a new tensor (in-place flag
    // false). Failing that, the product and the add run separately.
    std::optional<torch::Tensor> sum = attention.o_proj->forward_fused(attended.heads, {}, &onto_input);
    if (!sum) sum = add_residual(h, attention.o_proj->forward(attended.heads));
    const MiniCpmMlp& block = *mlp;
    // From here each product falls back on its own, and a declined fused step is replaced by its
    // separate equivalent.
    std::optional<torch::Tensor> gate_up = block.gate_up_proj->forward_fused(*sum, normed_by(*post_attention_layernorm));
    if (!gate_up) gate_up = block.gate_up_proj->forward(post_attention_layernorm->forward(*sum));
    // The feed-forward output goes into the stream this layer made.
    const kernels::ResidualAdd in_place{*sum, residual_scale, true};
    const kernels::LinearRows gated{kernels::RowSource::Gated, torch::Tensor(), 0.0f};
    std::optional<torch::Tensor> hidden = block.down_proj->forward_fused(*gate_up, gated, &in_place);
    if (!hidden) {
        // The fallback gate uses intermediate_size as the width of each half of gate_up.
        const auto width = static_cast<std::int64_t>(block.intermediate_size);
        hidden = add_residual(*sum, block.down_proj->forward(fused_silu_mul(*gate_up, width)));
    }
    return DecoderLayerOutput{std::move(*hidden), std::move(attended.kv)};
}

DecoderLayerOutput MiniCpmDecoderLayer::forward(const torch::Tensor& h, const std::optional<RotaryRows>& rows,
                                                bool causal) const {
    c10::InferenceMode inference;
    // The fused result already carries the attention's keys and values.
    if (auto fused = forward_in_few_passes(h, rows, causal)) return std::move(*fused);
    AttentionOutput attention = self_attn->forward(input_layernorm->forward(h), rows, causal);
    const ResidualNorm attended = add_residual_and_norm(h, attention.output);
    torch::Tensor hidden = add_residual(attended.sum, mlp->forward(attended.normed));
    return DecoderLayerOutput{std::move(hidden), std::move(attention.kv)};
}

torch::Tensor MiniCpmDecoderLayer::forward_step(const torch::Tensor& h, const std::optional<RotaryRows>& rows,
                                                KvPair& slot, std::uint64_t position,
                                                const std::optional<torch::Tensor>& mask) const {
    c10::InferenceMode inference;
    // The same order as forward's separate path, but with one position and the cache slot.
    const torch::Tensor attention = self_attn->forward_step(input_layernorm->forward(h), rows, slot, position, mask);
    const ResidualNorm attended = add_residual_and_norm(h, attention);
    return add_residual(attended.sum, mlp->forward(attended.normed));
}

}  // namespace tessalin
