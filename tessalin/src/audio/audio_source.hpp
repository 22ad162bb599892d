#pragma once

#include <cstdint>
#include <filesystem>
#include <variant>
#include <vector>

namespace tessalin {

// Where conditioning audio comes from. A value owns its contents; copying it copies the path,
// the bytes or the samples.
struct AudioSource {
    // An encoded audio file on disk.
    struct File {
        std::filesystem::path path;
    };
    // The complete bytes of an encoded audio file held in memory (recognized by content alone).
    struct Encoded {
        std::vector<std::uint8_t> bytes;
    };
    // Mono samples that need no decoding, at `rate` hertz.
    struct Samples {
        std::uint32_t rate = 0;
        std::vector<float> samples;
    };

    std::variant<File, Encoded, Samples> value;

    static AudioSource file(std::filesystem::path path) { return {File{std::move(path)}}; }
    static AudioSource encoded(std::vector<std::uint8_t> bytes) { return {Encoded{std::move(bytes)}}; }
    static AudioSource samples(std::uint32_t rate, std::vector<float> samples) {
        return {Samples{rate, std::move(samples)}};
    }
};

}  // namespace tessalin
