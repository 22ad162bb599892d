#pragma once

// A causal depthwise convolution (kernel 7, dilation up to 9) over a time-major activation, with
// the Snakes of a residual unit fused around it (vae_depthwise.comp):
//   out[t, c] = after(bias[c] + sum over k of weight[c, k] * before(x[t - (6 - k) d, c]))
// where frames before the first are zero after `before`. Each Snake may be left out.

#include <cstdint>

#include "vulkan/kernels/snake_terms.hpp"
#include "vulkan/kernels/tensors.hpp"
#include "vulkan/runtime/command_stream.hpp"

namespace tessalin::vulkan {

struct DepthwiseConv {
    const WeightMatrix* weight = nullptr;  // [C, 7]: the convolution's weight [C, 1, 7] as stored
    WeightVector bias;                     // [C]
    std::uint32_t dilation = 1;
};

// The largest dilation the kernel takes.
inline constexpr std::uint32_t kMaxDepthwiseDilation = 9;

// x and out: packed [frames, C], distinct; either may be larger than one binding.
void record_depthwise_conv(CommandStream& stream, const Activations& x, const SnakeTerms* before,
                           const DepthwiseConv& conv, const SnakeTerms* after, const Activations& out);

}  // namespace tessalin::vulkan
