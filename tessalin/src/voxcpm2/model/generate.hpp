#pragma once

// The autoregressive generation of latent patches: settings and result.

#include <cstdint>
#include <string>
#include <vector>

#include <torch/types.h>

#include "voxcpm2/model/generation_lines.hpp"

namespace tessalin {

struct GenerateSettings {
    std::uint64_t min_steps = 2;      // a stop is accepted only at a step above this
    std::uint64_t max_steps = 500;    // the step bound, unless VOXCPM_FORCE_LEN is smaller
    std::uint64_t solver_steps = 7;   // flow-matching intervals per patch
    double guidance_scale = 2.0;
};

struct GenerateOutput {
    // [B, D, T * P]: the kept patches of every sequence in time order; entry [b, d, t * P + p]
    // is feature d of frame p of patch t. T is 0 only when the step bound was 0.
    torch::Tensor latents;
    // Patches that belong to each sequence; the columns behind lengths[b] * P of a sequence
    // that stopped early hold patches generated after its stop.
    std::vector<std::uint64_t> lengths;
};

}  // namespace tessalin
