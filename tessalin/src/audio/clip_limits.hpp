#pragma once

#include <cstdint>
#include <variant>

namespace tessalin {

// What a clip from outside may be, and what reading it may cost: a voice clip can come from
// anywhere, and a few kilobytes can state hours of audio, absurd rates or channel counts, or
// containers that keep the demuxer busy for minutes.
struct ClipLimits {
    // Seconds of audio, without the codec's priming and padding (at most 2 s of those are credited).
    double max_seconds = 60.0;
    // What recordings use: every frame's rate and channel count is within these.
    std::uint32_t min_sample_rate = 1000;
    std::uint32_t max_sample_rate = 384000;
    int max_channels = 8;
    // The loading thread's processor time for the whole load: opening the container, the stream
    // search, reading packets, decoding and mixing.
    double work_seconds = 2.0;
    // The part of it that opening the container (reading its header) may take. FFmpeg stores a
    // header's tags each after a search through those before it, and converts them after in
    // another such pass, so a header of many tags that the metadata scan leaves costs what the
    // square of their count says, much of it after the last read that could be refused; a real
    // header takes milliseconds.
    double header_work_seconds = 0.5;
};

// The audio runs past `max_seconds`: its length, or with `at_least` a lower bound of it (the rest
// of the file was not decoded, and the container states no duration that long).
struct OverLimit {
    double seconds = 0;
    bool at_least = false;
};

// A rate or a channel count outside the limits, as the file states it (for the track, or for a
// frame part-way).
struct RateOutOfRange {
    std::int64_t sample_rate = 0;
};
struct TooManyChannels {
    std::int64_t channels = 0;
};

// Reading the clip took up the work budget before it was read to the end or the limit.
struct OverWorkBudget {};

using ClipRefusal = std::variant<OverLimit, RateOutOfRange, TooManyChannels, OverWorkBudget>;

}  // namespace tessalin
