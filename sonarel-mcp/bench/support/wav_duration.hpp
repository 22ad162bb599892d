#pragma once

// The length of a written WAV file, read from its header chunks.

#include <filesystem>
#include <optional>

namespace sonarel::mcp::bench {

struct WavDuration {
    double seconds = 0.0;
    unsigned sample_rate = 0;
    unsigned channels = 0;
    unsigned bits_per_sample = 0;
};

// The duration of the PCM WAV file at `path` (its "data" chunk over the "fmt " chunk's frame
// size and rate); none when the file cannot be read or is not such a file.
std::optional<WavDuration> wav_duration(const std::filesystem::path& path);

}  // namespace sonarel::mcp::bench
