#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/voxcpm_error.hpp"

namespace tessalin {

// Mono samples at the rate the file declares.
struct DecodedAudio {
    std::vector<float> samples;
    std::uint32_t sample_rate = 0;
    // Set when the audio runs past the caller's limit: its whole duration in seconds, as the
    // container states it (else counted frame by frame). `samples` then hold only the start.
    std::optional<double> seconds_past_limit;
};

// Decodes an audio file (WAV, AIFF, CAF, FLAC, MP3, AAC in MP4 or ADTS, ALAC, Ogg Vorbis,
// Matroska) into mono samples at its own rate: every channel weighs the same, nothing is
// resampled, trimmed, normalized or clamped, and encoder delay and padding are kept.
// The file's extension helps recognize the container. The path must name a regular file
// (links followed); anything else is an `Io` error, and a pipe is never waited on.
// With `max_seconds`, decoding stops once more than that much audio is decoded, so a caller
// that refuses long audio spends time and memory on no more than the limit.
Result<DecodedAudio> load_audio(const std::filesystem::path& path, std::optional<double> max_seconds = std::nullopt);

// The same for the bytes of an encoded file held in memory (recognized by content alone).
Result<DecodedAudio> load_audio(std::span<const std::uint8_t> bytes, std::optional<double> max_seconds = std::nullopt);

// How much audio a file holds, found by decoding all of it as load_audio does, without keeping
// the samples: whatever the decoder drops as malformed is missing from the count.
struct AudioLength {
    std::uint64_t samples = 0;  // per channel, encoder delay and padding included
    std::uint32_t sample_rate = 0;
    // The codec of the track, by FFmpeg's short name ("flac", "pcm_s16le", "mp3", "opus"), and
    // whether it is lossless: decoding gives back exactly the samples that were encoded.
    std::string codec;
    bool lossless = false;
};
Result<AudioLength> measure_audio(const std::filesystem::path& path);

}  // namespace tessalin
