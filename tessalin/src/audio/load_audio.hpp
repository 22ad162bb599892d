#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "audio/clip_limits.hpp"
#include "error/voxcpm_error.hpp"

namespace tessalin {

// A stretch of the samples at one rate. A clip joined from recordings of different rates (MP3 or
// ADTS files put one after another, chained Ogg links) changes rate part-way.
struct RateRun {
    std::uint32_t sample_rate = 0;
    std::size_t length = 0;  // samples
};

// What a load read and decoded.
struct LoadWork {
    std::uint64_t bytes_read = 0;
    std::uint64_t packets_read = 0;     // of every track
    std::uint64_t samples_decoded = 0;  // per channel, of the track decoded
};

// Mono samples, in runs at the rates their frames come at.
struct DecodedAudio {
    std::vector<float> samples;
    // The rate the track declares (the first run's, unless the decoder corrects it).
    std::uint32_t sample_rate = 0;
    // Cover `samples` in order; one run unless the rate changes part-way, none without samples.
    std::vector<RateRun> runs;
    // Set when a clip breaks its limits (see load_audio); `samples` then hold only what was decoded
    // before, possibly nothing.
    std::optional<ClipRefusal> refusal;
    LoadWork work;

    const OverLimit* over_limit() const { return refusal ? std::get_if<OverLimit>(&*refusal) : nullptr; }
};

// Decodes an audio file (WAV, AIFF, CAF, FLAC, MP3, AAC in MP4 or ADTS, ALAC, Ogg Vorbis,
// Matroska) into mono samples at its own rate: every channel weighs the same, nothing is
// resampled, trimmed, normalized or clamped, and encoder delay and padding are kept.
// The file's extension helps recognize the container. The path must name a regular file
// (links followed); anything else is an `Io` error, and a pipe is never waited on.
// With `limits`, the file is a clip from outside and is refused (`DecodedAudio::refusal`) where it
// breaks them: a rate or channel count outside them anywhere in the clip (before that is decoded),
// more audio than `max_seconds`, or a load that takes up the work budget. The audio is judged
// against the limit by the seconds each frame holds at its own rate, without the codec's priming
// and padding, while the samples handed on keep them. For a lossy codec they are what the file
// states (MP3's LAME tag, Opus pre-skip, Matroska's discard padding, the end of an Ogg stream), or
// where the file states nothing at an end (AAC, Vorbis in Matroska) one codec frame at that end,
// all of it together at most 2 s; ADPCM may pad its last block, so up to a block less one sample
// counts as padding there (within the same 2 s). PCM and lossless audio is judged to the sample,
// whatever the file states. So no more than the limit and 2 s is ever decoded: decoding stops
// once the audio is surely past the limit, and the decoder gets no room for a frame beyond that.
// The length reported is then the container's duration where it states one that long and every
// frame decoded came at the track's rate (the duration is counted at it), else the audio decoded
// so far, as a lower bound. The clip's tags, pictures and chapters are not read (see metadata_scan).
Result<DecodedAudio> load_audio(const std::filesystem::path& path, std::optional<ClipLimits> limits = std::nullopt);

// The same for the bytes of an encoded file held in memory (recognized by content alone).
Result<DecodedAudio> load_audio(std::span<const std::uint8_t> bytes, std::optional<ClipLimits> limits = std::nullopt);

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
