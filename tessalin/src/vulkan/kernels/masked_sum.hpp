#pragma once

// The prefill's mixes of rows by the text and audio masks of their positions, each product and
// the sum rounded to f32 as the CPU's tensor expressions round them:
//   out = a * mask_a + b * mask_b, or out = a * mask_a.

#include <cstdint>
#include <optional>

#include "vulkan/kernels/tensors.hpp"
#include "vulkan/runtime/command_stream.hpp"

namespace tessalin::vulkan {

enum class PositionMask : std::uint32_t { Text = 0, Audio = 1 };

struct MaskedTerm {
    Activations rows;  // [rows, cols]
    PositionMask mask = PositionMask::Text;
};

// `masks` holds f32 [rows, 2] (text, audio) from its view's start; a, b and out are [rows, cols]
// with plain row strides.
void record_masked_sum(CommandStream& stream, const BufferView& masks, const MaskedTerm& a,
                       const std::optional<MaskedTerm>& b, const Activations& out);

}  // namespace tessalin::vulkan
