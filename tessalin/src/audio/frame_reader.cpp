/*
 * Describes each decoded frame's channels as a pointer and a stride into FFmpeg's buffers,
 * converts the codecs FFmpeg widens or re-signs back to their stored format, and passes the result
 * to append_mono. channels_ and scratch_ are reused from frame to frame; after a rewrite the
 * channels point into scratch_.
 */
#include "audio/frame_reader.hpp"

#include "audio/mixdown.hpp"

extern "C" {
#include <libavutil/samplefmt.h>
}

namespace tessalin {

namespace {

SampleFormat packed_format(AVSampleFormat format) {
    switch (av_get_packed_sample_fmt(format)) {
        case AV_SAMPLE_FMT_U8: return SampleFormat::U8;
        case AV_SAMPLE_FMT_S16: return SampleFormat::S16;
        case AV_SAMPLE_FMT_S32: return SampleFormat::S32;
        case AV_SAMPLE_FMT_DBL: return SampleFormat::F64;
        // AV_SAMPLE_FMT_FLT lands here, as does any format not listed; S64 is given its own format
        // in append.
        default: return SampleFormat::F32;
    }
}

}  // namespace

void FrameReader::append(const AVFrame& frame, std::vector<float>& samples) {
    const auto format = static_cast<AVSampleFormat>(frame.format);
    const int channel_count = frame.ch_layout.nb_channels;
    // A frame with no channels or no samples adds nothing.
    if (channel_count <= 0 || frame.nb_samples <= 0) return;
    const auto frames = static_cast<std::size_t>(frame.nb_samples);
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    const auto bytes = static_cast<std::size_t>(av_get_bytes_per_sample(format));
    const AVSampleFormat packed = av_get_packed_sample_fmt(format);

    channels_.assign(static_cast<std::size_t>(channel_count), {});
    for (int c = 0; c < channel_count; ++c) {
        // Planar data has a plane per channel at stride 1; packed stereo S16 puts channel 1 at
        // byte 2, at a stride of 2 samples.
        const std::uint8_t* base = planar ? frame.extended_data[c] : frame.extended_data[0] + bytes * static_cast<std::size_t>(c);
        channels_[static_cast<std::size_t>(c)] = {base, planar ? std::size_t{1} : static_cast<std::size_t>(channel_count)};
    }

    SampleFormat stored = packed_format(format);
    if (packed == AV_SAMPLE_FMT_U8 && (codec_ == AV_CODEC_ID_PCM_S8 || codec_ == AV_CODEC_ID_PCM_S8_PLANAR)) {
        stored = SampleFormat::S8;
        // Subtracting 128 undoes the unsigned offset: 0 becomes -128 and 128 becomes 0.
        rewrite<std::uint8_t, std::int8_t>(frames, [](std::uint8_t x) { return static_cast<std::int8_t>(x - 128); });
    } else if (packed == AV_SAMPLE_FMT_S16 && (codec_ == AV_CODEC_ID_PCM_U16LE || codec_ == AV_CODEC_ID_PCM_U16BE)) {
        stored = SampleFormat::U16;
        // Adding 32768 undoes the signed form: -32768 becomes 0 and 0 becomes 32768.
        rewrite<std::int16_t, std::uint16_t>(frames, [](std::int16_t x) { return static_cast<std::uint16_t>(x + 32768); });
    } else if (packed == AV_SAMPLE_FMT_S16 && (codec_ == AV_CODEC_ID_FLAC || codec_ == AV_CODEC_ID_ALAC) &&
               bits_ > 0 && bits_ <= 8) {
        stored = SampleFormat::S8;
        // With bits_ 8 the shift is 8, so 0x7F00 becomes 0x7F; with 6 bits it is 10.
        const int shift = 16 - bits_;
        rewrite<std::int16_t, std::int8_t>(frames, [shift](std::int16_t x) { return static_cast<std::int8_t>(x >> shift); });
    } else if (packed == AV_SAMPLE_FMT_S64) {
        stored = SampleFormat::F64;
        // Scaling by 2^-63 maps the full 64-bit range onto [-1, 1).
        rewrite<std::int64_t, double>(frames, [](std::int64_t x) { return static_cast<double>(x) * 0x1p-63; });
    }
    append_mono({stored, frames, channels_}, samples);
}

}  // namespace tessalin
