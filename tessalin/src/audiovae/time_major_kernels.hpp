#pragma once

// Kernels of the decoder's time-major path, where an activation is [B, T, C] (one row of C
// channels per time step) so that every point-wise convolution is one matrix product and every
// per-channel term runs along a contiguous row. Activations are f32 or bfloat16 (all of one
// call in the same type) with the arithmetic in f32; the per-channel terms are f32. Rows split
// over the compute threads, and each output element is computed the same way whatever the split.

#include <cstdint>

#include <torch/types.h>

namespace tessalin {

// The terms of a Snake activation on v = x * scale + bias, f32 [C] each, contiguous on the CPU
// (every one defined).
struct SnakeRowTerms {
    torch::Tensor alpha;
    torch::Tensor inverse_alpha;
    torch::Tensor scale;
    torch::Tensor bias;
};

// The left operand of a transposed convolution with `taps` taps per phase, from x [B, L, C]:
// out [B, L, taps*C], where columns j*C .. (j+1)*C of row q hold the activation of row q - j
// (zeros for q - j < 0).
void snake_shifted_rows(const torch::Tensor& x, const SnakeRowTerms& terms, std::int64_t taps,
                        torch::Tensor& out);

// The weights of a depthwise causal convolution with kernel K and dilation d, f32: weight
// [K, C] (tap k meets frame t - (K-1-k)*d) and bias [C].
struct DepthwiseTaps {
    torch::Tensor weight;
    torch::Tensor bias;
    std::int64_t dilation = 1;
};

// The front of a residual unit: out = snake2(depthwise(snake1(x))), x and out [B, T, C]; the
// depthwise convolution sees zeros before frame 0 (after snake1). out must not overlap x.
void snake_depthwise_snake(const torch::Tensor& x, const SnakeRowTerms& first, const DepthwiseTaps& taps,
                           const SnakeRowTerms& second, torch::Tensor& out);

// The decoder's tail: a causal convolution with one output channel over snake(x),
// x [B, T, C] -> [B, 1, T] in x's element type. weight [K, C] f32 as for DepthwiseTaps (dilation 1).
torch::Tensor snake_single_channel_conv(const torch::Tensor& x, const SnakeRowTerms& terms,
                                        const torch::Tensor& weight, float bias);

}  // namespace tessalin
