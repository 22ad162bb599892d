#pragma once

#include <cstdint>
#include <vector>

#include "audio/sample_buffer.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace tessalin {

// Turns decoded frames into buffers of the source's own sample format. FFmpeg hands some
// codecs' samples over in a wider or differently signed format than the file stores them
// (signed 8-bit PCM as unsigned 8-bit, unsigned 16-bit PCM as signed 16-bit, 8-bit FLAC
// shifted into 16 bits, 64-bit PCM); those are converted back into a scratch buffer first,
// so that each keeps the scaling of its stored format.
class FrameReader {
public:
    FrameReader(AVCodecID codec, int bits_per_raw_sample) : codec_(codec), bits_(bits_per_raw_sample) {}

    // Appends the frame mixed down to mono.
    void append(const AVFrame& frame, std::vector<float>& samples);

private:
    template <class From, class To, class Convert>
    void rewrite(std::size_t frames, Convert convert) {
        scratch_.resize((frames * channels_.size() * sizeof(To) + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
        auto* out = reinterpret_cast<To*>(scratch_.data());
        for (std::size_t c = 0; c < channels_.size(); ++c) {
            const auto* in = static_cast<const From*>(channels_[c].data);
            To* channel_out = out + c * frames;
            for (std::size_t i = 0; i < frames; ++i) channel_out[i] = convert(in[i * channels_[c].stride]);
            channels_[c] = {channel_out, 1};
        }
    }

    AVCodecID codec_;
    int bits_;
    std::vector<ChannelSamples> channels_;
    std::vector<std::uint64_t> scratch_;  // raw storage, reused from frame to frame
};

}  // namespace tessalin
