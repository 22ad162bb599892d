#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "error/voxcpm_error.hpp"

namespace tessalin {

// Mono samples at the rate the file declares.
struct DecodedAudio {
    std::vector<float> samples;
    std::uint32_t sample_rate = 0;
};

// Decodes an audio file (WAV, AIFF, CAF, FLAC, MP3, AAC in MP4 or ADTS, ALAC, Ogg Vorbis,
// Matroska) into mono samples at its own rate: every channel weighs the same, nothing is
// resampled, trimmed, normalized or clamped, and encoder delay and padding are kept.
// The file's extension helps recognize the container. The path must name a regular file
// (links followed); anything else is an `Io` error, and a pipe is never waited on.
Result<DecodedAudio> load_audio(const std::filesystem::path& path);

// The same for the bytes of an encoded file held in memory (recognized by content alone).
Result<DecodedAudio> load_audio(std::span<const std::uint8_t> bytes);

}  // namespace tessalin
