#pragma once

// The Snake of a time-major activation written as the operand of the product that follows it
// (vae_snake_rows.comp): row r, column k * C + c of `out` is the Snake of channel c of frame
// r * row_step + k * dilation - pad of `x`, zero for a frame before the first. One tap after p zero
// rows is what an up-sampling (p = 1) or a down-sampling (p = its rate) product reads as
// overlapping rows; seven dilated taps are the windows of a dense causal convolution.

#include <cstdint>

#include "vulkan/kernels/snake_terms.hpp"
#include "vulkan/kernels/tensors.hpp"
#include "vulkan/runtime/command_stream.hpp"

namespace tessalin::vulkan {

struct SnakeWindows {
    std::uint32_t taps = 1;
    std::uint32_t dilation = 1;
    std::uint32_t row_step = 1;
    std::uint32_t pad = 0;
};

// x: packed [frames, C]; out: packed [rows, taps * C]; the frames a row reads must lie before
// x's end. Either may be larger than one binding.
void record_snake_rows(CommandStream& stream, const Activations& x, const SnakeTerms& terms,
                       const SnakeWindows& windows, const Activations& out);

}  // namespace tessalin::vulkan
