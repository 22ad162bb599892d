#pragma once

// The CFG-Zero* guidance of the flow-matching decoder in one pass per sequence.

#include <torch/types.h>

namespace tessalin {

// conditional and unconditional [B, ...] of one handled type: per sequence
// st = <c, u> / (|u|^2 + 1e-8), then u * (st * (1 - cfg)) + c * cfg, in f32 and rounded once to
// the inputs' type. Returns a contiguous tensor of conditional's shape.
torch::Tensor fused_cfg_zero_star(const torch::Tensor& conditional, const torch::Tensor& unconditional, double cfg);

// The guidance and the Euler step of the solver in one pass. `velocity` [2B, P, D] (the
// estimator's output, conditional rows first; any strides) of a handled type; `guided` [B, P, D]
// contiguous, of that type, receives fused_cfg_zero_star of the two halves, each sequence's sums
// taken feature by feature as over the [B, D, P] velocity. When `state` (contiguous [B, P, D], that
// type) is defined it becomes state - guided * dt with dt, the product and the difference each
// rounded to the element type, as the tensor expression rounds them.
void fused_guided_euler_step(const torch::Tensor& velocity, double cfg, double dt, torch::Tensor& guided,
                             torch::Tensor& state);

}  // namespace tessalin
