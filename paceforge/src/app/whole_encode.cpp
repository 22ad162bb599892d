#include "app/whole_encode.hpp"

#include <limits>

namespace paceforge {

namespace {

// What a lossy encoder adds at the edges, in samples at the rate it encodes: the delay it
// starts with, and that delay plus the most padding that fills its last frame. Measured with
// Debian's ffmpeg 5.1 (the encoders it picks from the file name; 8 to 96 kHz, lengths from one
// sample to six seconds and around every frame boundary), decoding with the audio loader:
// - mp3 (LAME 3.100, ".mp3"): one frame of 1152 before the audio at every rate, then up to a
//   frame of padding (1152 samples from 32 kHz up, 576 below).
// - mp2 (FFmpeg's encoder, ".mp2"): no delay, padding up to a frame of 1152.
// - opus (libopus, ".opus" and ".webm"; always 48 kHz): the 312-sample pre-skip, padding up to
//   a 20 ms frame of 960.
// - speex (libspeex, ".spx"; 8, 16 or 32 kHz): no delay, padding up to a frame of 160, 320 or
//   640.
// - aac and vorbis take no 16-bit samples in that build (ffmpeg refuses the encode), so they
//   were measured from 32-bit float input, which changes nothing at the edges: FFmpeg's AAC
//   encoder primes 1024 samples and pads up to a frame of 1024 (the bound leaves room for an
//   encoder that primes twice as much); libvorbis adds no delay and pads less than a long
//   block of 2048 (575 at most was seen).
// A truncated file misses whole frames from its end, which takes it below the least count.
struct EdgeSamples {
    std::string_view codec;
    std::uint64_t delay;
    std::uint64_t most;
};

constexpr EdgeSamples measured_edges[] = {
    {"mp3", 1152, 2303}, {"mp2", 0, 1151}, {"opus", 312, 1271}, {"speex", 0, 639}, {"aac", 1024, 3071}, {"vorbis", 0, 2047},
};

}  // namespace

SampleCountRange whole_encode_range(std::string_view codec, bool lossless, std::uint64_t handed,
                                    std::uint32_t handed_rate, std::uint32_t decoded_rate) {
    SampleCountRange range{handed, handed};
    if (decoded_rate != handed_rate && handed_rate != 0) {
        // ffmpeg's resampler gives the handed length at the new rate within one sample. (A WAV
        // file holds fewer than 2^31 samples at a rate below 2^31: the product fits.)
        const std::uint64_t scaled = handed * decoded_rate;
        const auto floor = static_cast<std::uint64_t>(scaled / handed_rate);
        const std::uint64_t ceil = floor + (scaled % handed_rate != 0 ? 1 : 0);
        range = {floor == 0 ? 0 : floor - 1, ceil + 1};
    }
    if (lossless) return range;
    for (const EdgeSamples& edges : measured_edges) {
        if (edges.codec == codec) return {range.least + edges.delay, range.most + edges.most};
    }
    // A lossy codec not measured here: it gives back at least what it was handed.
    return {range.least, std::numeric_limits<std::uint64_t>::max()};
}

bool decodes_to_whole_encode(const std::filesystem::path& path, std::uint64_t handed, std::uint32_t handed_rate) {
    auto decoded = tessalin::measure_audio(path);
    if (!decoded) return false;
    return whole_encode_range(decoded->codec, decoded->lossless, handed, handed_rate, decoded->sample_rate)
        .contains(decoded->samples);
}

}  // namespace paceforge
