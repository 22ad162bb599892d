#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "error/voxcpm_error.hpp"

namespace tessalin {

// The 16-bit value a sample is stored as: clamped to -1..1, scaled by 32767 and truncated
// toward zero; NaN becomes 0.
std::int16_t wav_sample_value(float sample);

// Writes `samples` as a mono 16-bit PCM RIFF/WAVE file (a 44-byte header with exactly a
// "fmt " and a "data" chunk) at `sample_rate`. The file is written beside `path` under a
// temporary name and moved into place once complete, so a failed write leaves whatever
// was at `path` untouched. A file that cannot be created is an `Io` error; a failure while
// writing is a `Wav` error. Rates of 0 or above 2147483647, and more samples than the
// 32-bit size fields can describe, are refused as `Wav` errors before anything is created.
Result<void> write_wav(const std::filesystem::path& path, std::span<const float> samples, std::uint32_t sample_rate);

}  // namespace tessalin
