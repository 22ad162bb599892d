#pragma once

// Rows of a weight table copied into activation rows as f32, times a scale: the token embedding
// lookup, and a learned token put before each of several sequences. Which rows go where is host
// data (the token ids), uploaded as pairs.

#include <cstdint>

#include "vulkan/kernels/tensors.hpp"
#include "vulkan/runtime/command_stream.hpp"

namespace tessalin::vulkan {

// For e in first .. first + entries - 1: row pairs[2e] of `out` (its own row addressing) = row
// pairs[2e + 1] of `part` (counted from the part's first row) * scale. `pairs` holds u32 values
// from its view's start.
void record_weight_rows(CommandStream& stream, const WeightMatrix& table, const WeightPart& part,
                        const BufferView& pairs, std::uint32_t first, std::uint32_t entries, float scale,
                        const Activations& out);

}  // namespace tessalin::vulkan
