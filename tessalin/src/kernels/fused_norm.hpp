#pragma once

// RMS normalisation in one pass over each row: f32 inside, one rounding to the input's type.

#include <optional>
#include <vector>

#include <torch/types.h>

namespace tessalin {

// x [..., H] and weight [H] (float32, bfloat16 or half; the result has x's type):
// x / sqrt(mean(x^2) + eps) * weight over the last dimension, as the libtorch expression
// (x*x).mean(-1) + eps, sqrt, reciprocal, x * inverse * weight, all in f32.
torch::Tensor fused_rms_norm(const torch::Tensor& x, const torch::Tensor& weight, float eps);

// The residual stream after a sub-block and the norm of it, from one pass.
struct ResidualNorm {
    torch::Tensor sum;     // h + branch * scale (h + branch without a scale), in h's type
    torch::Tensor normed;  // fused_rms_norm(sum, weight, eps)
};

// h and branch [..., H] of one type. Rounds like the libtorch expression h + branch * scale:
// the scaled branch and the sum each rounded to the element type.
ResidualNorm fused_residual_rms_norm(const torch::Tensor& h, const torch::Tensor& branch, std::optional<double> scale,
                                     const torch::Tensor& weight, float eps);

// The norm's weight as the f32 gains the fused norms multiply by, read without a tensor operation.
std::vector<float> fused_norm_gain(const torch::Tensor& weight);

// True when the fused norms handle x with this weight: both of a handled type, x not empty,
// and x's last dimension the weight's length.
bool fused_rms_norm_handles(const torch::Tensor& x, const torch::Tensor& weight);

}  // namespace tessalin
