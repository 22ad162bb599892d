#pragma once

#include <vector>

#include "audio/sample_buffer.hpp"

namespace tessalin {

// Appends one float per frame of `buffer` to `samples`: the sample itself for mono, the
// plain mean of all channels otherwise, each sample scaled to about -1..1 by its format
// (signed 8 and 16 bit by 1/127 and 1/32767, every other integer format by a power of two;
// float samples unchanged and not clamped).
void append_mono(const DecodedBuffer& buffer, std::vector<float>& samples);

}  // namespace tessalin
