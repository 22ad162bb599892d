#pragma once

// The CFG-Zero* guidance of the flow-matching decoder in one pass per sequence.

#include <torch/types.h>

namespace tessalin {

// conditional and unconditional [B, ...] of one handled type: per sequence
// st = <c, u> / (|u|^2 + 1e-8), then u * (st * (1 - cfg)) + c * cfg, in f32 and rounded once to
// the inputs' type. Returns a contiguous tensor of conditional's shape.
torch::Tensor fused_cfg_zero_star(const torch::Tensor& conditional, const torch::Tensor& unconditional, double cfg);

}  // namespace tessalin
