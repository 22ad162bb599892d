#pragma once

// The per-channel terms of a Snake activation as the audio VAE's kernels read them, derived once
// on the device from the weights as stored: alpha [C] and 1 / (alpha + 1e-9) [C] in f32 (the
// reciprocal formed in f32 and clamped to the finite range, as the CPU forms it), then, for a
// Snake of x * scale + shift (the sample-rate conditioning), scale [C] and shift [C].

#include <cstdint>

#include "vulkan/kernels/tensors.hpp"
#include "vulkan/runtime/command_stream.hpp"

namespace tessalin::vulkan {

struct SnakeTerms {
    BufferView view;  // the terms, contiguous from its start
    std::uint32_t channels = 0;
    bool affine = false;

    static std::uint64_t bytes(std::uint32_t channels, bool affine) {
        return std::uint64_t{channels} * (affine ? 4 : 2) * sizeof(float);
    }
};

// Writes alpha and its reciprocal from `alpha` (a weight vector [C]) into `terms`.
void record_snake_alpha(CommandStream& stream, const WeightVector& alpha, const SnakeTerms& terms);

// Writes row `row` of `table` ([rows, C]) as f32 into the scale (`shift` false) or the shift of
// `terms`, which must be affine.
void record_snake_affine_row(CommandStream& stream, const WeightMatrix& table, std::uint32_t row, bool shift,
                             const SnakeTerms& terms);

}  // namespace tessalin::vulkan
