#pragma once

// A causal transposed convolution computed as ordinary convolutions, one per output phase.
//
// For a transposed convolution with stride s and kernel K = m*s (dilation 1, groups 1, no
// padding), output frame q*s + r is  bias + sum_{i<m} W[:, :, r + i*s]^T x[:, q - i].  So phase r
// is an ordinary convolution over x (padded with m - 1 zero frames in front) with the taps
// r, r + s, ..., r + (m-1)*s in reverse order; all s phases run as one convolution with s*Co
// output channels and are then interleaved. This gives the first L*s frames of the transposed
// convolution, which is its output with the causal trim of (m - 1)*s frames taken off the end.
//
// It exists because libtorch's CPU transposed convolution has no working bfloat16 path; the
// bfloat16 convolution it uses instead is also faster than the transposed one in f32.

#include <cstdint>

#include <torch/types.h>

namespace tessalin {

// The weight of all phases, [Co*s, Ci, m] (output channel co*s + r is phase r of channel co),
// from a transposed-convolution weight [Ci, Co, m*s].
torch::Tensor polyphase_weight(const torch::Tensor& transposed_weight, std::int64_t stride);

// The bias [Co] repeated for every phase, [Co*s]; undefined stays undefined.
torch::Tensor polyphase_bias(const torch::Tensor& bias, std::int64_t stride);

// x [B, Ci, L] with the prepared weight [Co*s, Ci, m] and bias [Co*s] -> [B, Co, L*s].
torch::Tensor polyphase_conv_transpose1d(const torch::Tensor& x, const torch::Tensor& phase_weight,
                                         const torch::Tensor& phase_bias, std::int64_t stride);

// Whether the polyphase form is used on the device and element type of `x`: on the CPU, where
// the plain operation fails in bfloat16 and is the slower one in f32.
bool prefers_polyphase(const torch::Tensor& x);

}  // namespace tessalin
