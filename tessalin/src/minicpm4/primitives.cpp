/*
 * Small numeric helpers for attention and the MLP. The rotary and SiLU paths upcast to f32 and
 * cast the result back once, and repeat_kv only rearranges data.
 */
#include "minicpm4/primitives.hpp"

#include <c10/core/InferenceMode.h>
#include <torch/types.h>

#include "kernels/fused_elementwise.hpp"
#include "kernels/fused_switch.hpp"

namespace tessalin {

torch::Tensor rotate_half(torch::Tensor x) {
    c10::InferenceMode inference;
    // half is the midpoint; x1 covers columns [0, half) and x2 covers [half, 2*half).
    const std::int64_t half = x.size(-1) / 2;
    const torch::Tensor x1 = x.narrow(-1, 0, half);
    const torch::Tensor x2 = x.narrow(-1, half, half);
    return torch::cat({x2 * -1.0, x1}, -1);
}

std::pair<torch::Tensor, torch::Tensor> apply_rotary_pos_emb(torch::Tensor q, torch::Tensor k, torch::Tensor cos,
                                                             torch::Tensor sin) {
    c10::InferenceMode inference;
    const auto type = q.scalar_type();
    const torch::Tensor qf = q.to(torch::kFloat32);
    const torch::Tensor kf = k.to(torch::kFloat32);
    const auto n = cos.size(0);
    const auto d = cos.size(1);
    // The shape [1, 1, n, d] broadcasts over batch and heads, so q and k must have n positions in
    // dimension 2.
    const torch::Tensor c = cos.to(torch::kFloat32).reshape({1, 1, n, d});
    const torch::Tensor s = sin.to(torch::kFloat32).reshape({1, 1, n, d});
    torch::Tensor q_rotated = qf * c + rotate_half(qf) * s;
    torch::Tensor k_rotated = kf * c + rotate_half(kf) * s;
    // Both results take q's type, including k.
    return {q_rotated.to(type), k_rotated.to(type)};
}

torch::Tensor repeat_kv(torch::Tensor x, std::uint64_t n_rep) {
    // With n_rep 1, x is returned as it is, without any copy.
    if (n_rep == 1) return x;
    c10::InferenceMode inference;
    const auto b = x.size(0);
    const auto kv = x.size(1);
    const auto s = x.size(2);
    const auto d = x.size(3);
    const auto rep = static_cast<std::int64_t>(n_rep);
    // A unit axis after kv, expanded to rep, repeats each kv head rep times in a row. With kv 2
    // and rep 3, result heads 0..2 come from head 0 and heads 3..5 from head 1.
    return x.reshape({b, kv, 1, s, d}).expand({b, kv, rep, s, d}).reshape({b, kv * rep, s, d});
}

torch::Tensor silu(torch::Tensor x) {
    c10::InferenceMode inference;
    // The fused kernel is used when enabled and able to take x; otherwise the computation runs in
    // f32.
    if (fused_elementwise_enabled() && fused_elementwise_handles(x)) return fused_silu(x);
    const auto type = x.scalar_type();
    const torch::Tensor xf = x.to(torch::kFloat32);
    return (xf * torch::sigmoid(xf)).to(type);
}

}  // namespace tessalin
