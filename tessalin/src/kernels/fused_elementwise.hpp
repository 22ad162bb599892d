#pragma once

// One-pass element-wise steps of the stacks: the scaled residual add and the SiLU gate of the
// feed-forward block. f32 inside; each rounds to the element type where the libtorch
// expression it replaces does.

#include <cstdint>
#include <optional>

#include <torch/types.h>

namespace tessalin {

// h + branch * scale (h + branch without a scale) for h and branch of one handled type and
// shape; the scaled branch and the sum are each rounded to that type.
torch::Tensor fused_scaled_add(const torch::Tensor& h, const torch::Tensor& branch, std::optional<double> scale);

// gate_up [..., 2*width] (gate part first) -> [..., width]: silu(gate) * up, where silu is
// g * sigmoid(g) in f32 rounded to the element type, and the product is rounded once more.
torch::Tensor fused_silu_mul(const torch::Tensor& gate_up, std::int64_t width);

// x * sigmoid(x) in f32, rounded once to x's handled type.
torch::Tensor fused_silu(const torch::Tensor& x);

// True when the fused element-wise steps handle a tensor: defined, on the CPU, not empty,
// of a handled type.
bool fused_elementwise_handles(const torch::Tensor& t);

}  // namespace tessalin
