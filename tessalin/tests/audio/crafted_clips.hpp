#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Small files that state what no recording does, made byte by byte for the clip limits' tests.
namespace tessalin::crafted {

// A WAV file of 16-bit PCM silence: `frames` frames in `channels` channels at the `rate` its header
// states, with `chunks` (whole RIFF chunks) between the format and the data.
std::vector<std::uint8_t> wav(std::uint32_t rate, std::uint16_t channels, std::uint32_t frames,
                              std::span<const std::uint8_t> chunks = {});

// A RIFF LIST chunk of `count` INFO tags under distinct four-letter keys, each a one-letter text.
std::vector<std::uint8_t> info_list(std::size_t count);

// `count` empty RIFF JUNK chunks.
std::vector<std::uint8_t> junk_chunks(std::size_t count);

// An M4A file whose AAC track (mono, 44.1 kHz) states `count` packets of one byte each.
std::vector<std::uint8_t> one_byte_packets_m4a(std::uint32_t count);

}  // namespace tessalin::crafted
