#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error/voxcpm_error.hpp"

namespace tessalin {

// Converts mono samples from `from_hz` to `to_hz` with a 256-tap windowed-sinc filter whose
// cutoff is 0.95 of the lower rate's Nyquist frequency. Equal rates give a copy. The input
// is fed in 1024-frame blocks; a last partial block is padded with zeros and contributes
// only the frames that its real samples account for. The filter's lead-in stays at the
// start of the output and no flush follows the last block.
Result<std::vector<float>> resample(std::span<const float> samples, std::uint32_t from_hz, std::uint32_t to_hz);

}  // namespace tessalin
