#pragma once

// The audio decoder's tail (vae_tail.comp): the Snake of a time-major activation x [frames, C],
// the causal convolution to one channel (kernel 7) and tanh, one sample per frame:
//   out[t] = tanh(bias + sum over k of (sum over c of weight[c, k] * snake(x[t - 6 + k, c])))
// with frames before the first zero after the Snake.

#include "vulkan/kernels/snake_terms.hpp"
#include "vulkan/kernels/tensors.hpp"
#include "vulkan/runtime/command_stream.hpp"

namespace tessalin::vulkan {

// x: packed [frames, C]; weight: [1, 7 C], the convolution's weight [1, C, 7] as stored; out:
// packed [frames, 1]. x and out may be larger than one binding.
void record_snake_tail(CommandStream& stream, const Activations& x, const SnakeTerms& terms,
                       const WeightMatrix& weight, const WeightVector& bias, const Activations& out);

}  // namespace tessalin::vulkan
