/*
 * Works out a WAV file's playing time by reading the whole file into memory, checking the
 * RIFF/WAVE header and walking the chunks that follow it. The walk keeps the format fields of a
 * "fmt " chunk and the declared size of a "data" chunk. The duration is the number of whole frames
 * in the data divided by the sample rate.
 */
#include "support/wav_duration.hpp"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace sonarel::mcp::bench {

namespace {

// Assembles `width` bytes starting at `at`, least significant first, by shifting in from the last
// byte. For example, the bytes 0x10 0x00 give 16. The caller must have checked that `at + width`
// is within `bytes`.
std::uint32_t little_endian(const std::vector<unsigned char>& bytes, std::size_t at, int width) {
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[at + static_cast<std::size_t>(i)];
    return value;
}

}  // namespace

std::optional<WavDuration> wav_duration(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)), {});
    if (bytes.size() < 12 || std::string(bytes.begin(), bytes.begin() + 4) != "RIFF" ||
        std::string(bytes.begin() + 8, bytes.begin() + 12) != "WAVE") {
        return std::nullopt;
    }
    WavDuration duration;
    std::optional<std::uint32_t> data_bytes;
    // Each chunk is an 8-byte header (id and size) followed by its body. If chunks repeat, the
    // last "fmt " or "data" one seen wins.
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + 4));
        const std::uint32_t size = little_endian(bytes, at + 4, 4);
        const std::size_t body = at + 8;
        if (id == "fmt " && size >= 16 && body + 16 <= bytes.size()) {
            duration.channels = little_endian(bytes, body + 2, 2);
            duration.sample_rate = little_endian(bytes, body + 4, 4);
            duration.bits_per_sample = little_endian(bytes, body + 14, 2);
        } else if (id == "data") {
            data_bytes = size;
        }
        at = body + size + (size % 2);  // chunks are padded to even sizes
    }
    // For example, 16-bit stereo at 44100 Hz with a 176400-byte data chunk gives frames of 4 bytes
    // and 44100 frames, so 1.0 seconds.
    const std::uint32_t frame_bytes = duration.channels * (duration.bits_per_sample / 8);
    if (!data_bytes || frame_bytes == 0 || duration.sample_rate == 0) return std::nullopt;
    duration.seconds = static_cast<double>(*data_bytes / frame_bytes) / duration.sample_rate;
    return duration;
}

}  // namespace sonarel::mcp::bench
