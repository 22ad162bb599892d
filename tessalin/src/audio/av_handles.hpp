#pragma once

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/frame.h>
}

namespace tessalin::av {

// Owners of FFmpeg objects, each released with its own FFmpeg call.
struct IoContextDeleter {
    void operator()(AVIOContext* context) const {
        av_freep(&context->buffer);  // FFmpeg may have replaced the buffer it was given
        avio_context_free(&context);
    }
};
struct FormatContextDeleter {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecContextDeleter {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

using IoContext = std::unique_ptr<AVIOContext, IoContextDeleter>;
using FormatContext = std::unique_ptr<AVFormatContext, FormatContextDeleter>;
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using Packet = std::unique_ptr<AVPacket, PacketDeleter>;
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;

// An FFmpeg error code in the wording of this library's decode errors: "malformed stream: ...",
// "unsupported feature: ...", "limit reached: ...", "decoder needs to be reset", or for an
// I/O error the system's own text.
std::string error_text(int code);

}  // namespace tessalin::av
