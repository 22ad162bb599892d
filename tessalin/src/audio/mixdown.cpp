/*
 * Folds a decoded buffer of any sample format into one float per frame, appended to the caller's
 * vector. with_format turns the runtime format into an element type and a conversion lambda, so
 * the loops in append_mono's generic lambda are built once per format and call the conversion
 * directly. Each channel is read through its own pointer and stride, so planar and interleaved
 * layouts take the same path.
 */
#include "audio/mixdown.hpp"

#include <cstdint>

namespace tessalin {

namespace {

// Reciprocals of powers of two are exact in float, so these scalings add no rounding of their own;
// for example, U8 255 gives (255 - 128) / 128 = 0.9921875.
constexpr float kTwoPowMinus7 = 0.0078125f;
constexpr float kTwoPowMinus15 = 1.0f / 32768.0f;
constexpr float kTwoPowMinus23 = 1.0f / 8388608.0f;
constexpr float kTwoPowMinus31 = 1.0f / 2147483648.0f;

// Calls `body(T{}, convert)` with the element type of `format` and the conversion of one element
// to a float, so that the loops over the samples are made once per format.
template <class Body>
void with_format(SampleFormat format, Body&& body) {
    switch (format) {
        case SampleFormat::U8:
            return body(std::uint8_t{}, [](std::uint8_t x) { return (static_cast<float>(x) + -128.0f) * kTwoPowMinus7; });
        case SampleFormat::U16:
            return body(std::uint16_t{}, [](std::uint16_t x) { return (static_cast<float>(x) + -32768.0f) * kTwoPowMinus15; });
        case SampleFormat::U24:
            // The 2^23 offset maps 0 to -1.0 and 0x800000 to 0.
            return body(std::uint32_t{}, [](std::uint32_t x) { return (static_cast<float>(x) + -8388608.0f) * kTwoPowMinus23; });
        case SampleFormat::U32:
            return body(std::uint32_t{}, [](std::uint32_t x) {
                // Subtracted in double, which holds every 32-bit value, so the offset is exact and
                // rounding to float happens once; 0xFFFFFFFF gives 2147483647, just under 1.0 once
                // scaled.
                return static_cast<float>(static_cast<double>(x) + -2147483648.0) * kTwoPowMinus31;
            });
        // Dividing by the largest positive value maps 127 to exactly 1.0 and -128 to about -1.008.
        case SampleFormat::S8: return body(std::int8_t{}, [](std::int8_t x) { return static_cast<float>(x) / 127.0f; });
        case SampleFormat::S16: return body(std::int16_t{}, [](std::int16_t x) { return static_cast<float>(x) / 32767.0f; });
        case SampleFormat::S24:
            return body(std::int32_t{}, [](std::int32_t x) { return static_cast<float>(x) * kTwoPowMinus23; });
        case SampleFormat::S32:
            return body(std::int32_t{}, [](std::int32_t x) { return static_cast<float>(x) * kTwoPowMinus31; });
        case SampleFormat::F32: return body(float{}, [](float x) { return x; });
        case SampleFormat::F64: return body(double{}, [](double x) { return static_cast<float>(x); });
    }
}

}  // namespace

void append_mono(const DecodedBuffer& buffer, std::vector<float>& samples) {
    const std::size_t channels = buffer.channels.size();
    const std::size_t frames = buffer.frames;
    // An empty buffer, or one with no channels, appends nothing.
    if (frames == 0 || channels == 0) return;
    const std::size_t start = samples.size();
    // Zero-filled so the multichannel path can add into the new slots.
    samples.resize(start + frames, 0.0f);
    float* out = samples.data() + start;
    with_format(buffer.format, [&]<class T>(T, auto convert) {
        if (channels == 1) {
            const ChannelSamples& channel = buffer.channels[0];
            const T* data = static_cast<const T*>(channel.data);
            for (std::size_t i = 0; i < frames; ++i) out[i] = convert(data[i * channel.stride]);
            return;
        }
        // Channel by channel into the frames' sums, which adds each frame's samples from 0 in
        // channel order, as a frame by frame sum would.
        for (const ChannelSamples& channel : buffer.channels) {
            const T* data = static_cast<const T*>(channel.data);
            for (std::size_t i = 0; i < frames; ++i) out[i] += convert(data[i * channel.stride]);
        }
        // For a stereo frame of 0.5 and -0.25, the sum is 0.25, and times 0.5 gives 0.125.
        const float weight = 1.0f / static_cast<float>(channels);
        for (std::size_t i = 0; i < frames; ++i) out[i] *= weight;
    });
}

}  // namespace tessalin
