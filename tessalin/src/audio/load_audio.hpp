#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/voxcpm_error.hpp"

namespace tessalin {

// How far audio runs past a caller's limit.
struct OverLimit {
    // The audio's length in seconds, or with `at_least` a lower bound of it (the rest of the file
    // was not decoded, and the container states no duration that long).
    double seconds = 0;
    bool at_least = false;
};

// Mono samples at the rate the file declares.
struct DecodedAudio {
    std::vector<float> samples;
    std::uint32_t sample_rate = 0;
    // Set when the audio runs past the caller's limit (see load_audio); `samples` then hold only
    // the start.
    std::optional<OverLimit> over_limit;
};

// Decodes an audio file (WAV, AIFF, CAF, FLAC, MP3, AAC in MP4 or ADTS, ALAC, Ogg Vorbis,
// Matroska) into mono samples at its own rate: every channel weighs the same, nothing is
// resampled, trimmed, normalized or clamped, and encoder delay and padding are kept.
// The file's extension helps recognize the container. The path must name a regular file
// (links followed); anything else is an `Io` error, and a pipe is never waited on.
// With `max_seconds`, the audio is judged against that limit without the codec's priming and
// padding, while the samples handed on keep them. For a lossy codec they are what the file states
// (MP3's LAME tag, Opus pre-skip, Matroska's discard padding, the end of an Ogg stream), or where
// the file states nothing at an end (AAC, Vorbis in Matroska) one codec frame at that end, all of
// it together at most 2 s; ADPCM may pad its last block, so up to a block less one sample counts
// as padding there (within the same 2 s). PCM and lossless audio is judged to the sample, whatever
// the file states. So no more than the limit and 2 s is ever decoded: decoding stops once the
// audio is surely past the limit, and the decoder gets no room for a frame beyond that. The
// length reported is then the container's duration where it states one that long, else the
// audio decoded so far, as a lower bound.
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
