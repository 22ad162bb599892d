#pragma once

#include <cstddef>
#include <span>

namespace tessalin {

// The sample formats that decoded audio arrives in. 24-bit values sit in 32-bit words.
enum class SampleFormat { U8, U16, U24, U32, S8, S16, S24, S32, F32, F64 };

// One channel of a decoded buffer: the first sample and the distance, in samples, from
// one frame's sample to the next (1 for planar data, the channel count for interleaved).
struct ChannelSamples {
    const void* data = nullptr;
    std::size_t stride = 1;
};

// One decoded buffer: `frames` frames, one entry of `channels` per channel, all in `format`.
// Element types: U8 uint8_t, U16 uint16_t, U24/U32 uint32_t, S8 int8_t, S16 int16_t,
// S24/S32 int32_t, F32 float, F64 double.
struct DecodedBuffer {
    SampleFormat format = SampleFormat::F32;
    std::size_t frames = 0;
    std::span<const ChannelSamples> channels;
};

}  // namespace tessalin
