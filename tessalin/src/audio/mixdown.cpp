#include "audio/mixdown.hpp"

#include <cstdint>

namespace tessalin {

namespace {

constexpr float kTwoPowMinus7 = 0.0078125f;
constexpr float kTwoPowMinus15 = 1.0f / 32768.0f;
constexpr float kTwoPowMinus23 = 1.0f / 8388608.0f;
constexpr float kTwoPowMinus31 = 1.0f / 2147483648.0f;

template <class T>
T sample_at(const ChannelSamples& channel, std::size_t frame) {
    return static_cast<const T*>(channel.data)[frame * channel.stride];
}

float convert(SampleFormat format, const ChannelSamples& channel, std::size_t frame) {
    switch (format) {
        case SampleFormat::U8: return (static_cast<float>(sample_at<std::uint8_t>(channel, frame)) + -128.0f) * kTwoPowMinus7;
        case SampleFormat::U16:
            return (static_cast<float>(sample_at<std::uint16_t>(channel, frame)) + -32768.0f) * kTwoPowMinus15;
        case SampleFormat::U24:
            return (static_cast<float>(sample_at<std::uint32_t>(channel, frame)) + -8388608.0f) * kTwoPowMinus23;
        case SampleFormat::U32:
            return static_cast<float>(static_cast<double>(sample_at<std::uint32_t>(channel, frame)) + -2147483648.0) *
                   kTwoPowMinus31;
        case SampleFormat::S8: return static_cast<float>(sample_at<std::int8_t>(channel, frame)) / 127.0f;
        case SampleFormat::S16: return static_cast<float>(sample_at<std::int16_t>(channel, frame)) / 32767.0f;
        case SampleFormat::S24: return static_cast<float>(sample_at<std::int32_t>(channel, frame)) * kTwoPowMinus23;
        case SampleFormat::S32: return static_cast<float>(sample_at<std::int32_t>(channel, frame)) * kTwoPowMinus31;
        case SampleFormat::F32: return sample_at<float>(channel, frame);
        case SampleFormat::F64: return static_cast<float>(sample_at<double>(channel, frame));
    }
    return 0.0f;
}

}  // namespace

void append_mono(const DecodedBuffer& buffer, std::vector<float>& samples) {
    const std::size_t channels = buffer.channels.size();
    if (buffer.frames == 0 || channels == 0) return;
    if (channels == 1) {
        for (std::size_t i = 0; i < buffer.frames; ++i) samples.push_back(convert(buffer.format, buffer.channels[0], i));
        return;
    }
    const float weight = 1.0f / static_cast<float>(channels);
    for (std::size_t i = 0; i < buffer.frames; ++i) {
        float sum = 0.0f;
        for (const ChannelSamples& channel : buffer.channels) sum += convert(buffer.format, channel, i);
        samples.push_back(sum * weight);
    }
}

}  // namespace tessalin
