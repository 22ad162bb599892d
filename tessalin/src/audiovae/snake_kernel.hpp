#pragma once

// The Snake activation in one pass over the activation: y = v + inverse_alpha * sin(alpha v)^2
// with v = x * scale + bias, read and written in the activation's element type (f32 or
// bfloat16) with the arithmetic in f32, parallel over the rows of [B, C, T]. The plain form
// of the same arithmetic is a chain of libtorch operations, each with its own pass and its own
// activation-sized temporary; Snake1d keeps it for the cases this kernel does not take.

#include <cstdint>

#include <torch/types.h>

namespace tessalin {

// The per-channel terms of one activation, f32 [C] each, contiguous on the CPU. An undefined
// scale is one and an undefined bias zero.
struct SnakeChannelTerms {
    torch::Tensor alpha;
    torch::Tensor inverse_alpha;
    torch::Tensor scale;
    torch::Tensor bias;
};

// Whether snake_kernel takes `x`: a contiguous CPU tensor [B, C, T] of f32 or bfloat16.
bool snake_kernel_applies(const torch::Tensor& x);

// x [B, C, T] -> [B, C, left_pad + T]: left_pad zero frames, then the activation of x. The
// sine is a polynomial after reduction by pi (a few f32 ulp); a row with |alpha v| beyond
// the range where that reduction is exact is computed again with the library sine.
torch::Tensor snake_kernel(const torch::Tensor& x, const SnakeChannelTerms& terms, std::int64_t left_pad);

}  // namespace tessalin
