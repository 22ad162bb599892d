#include "audio/load_audio.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_tally.hpp"
#include "audio/av_handles.hpp"
#include "audio/byte_source.hpp"
#include "audio/frame_reader.hpp"
#include "audio/metadata_scan.hpp"
#include "audio/work_budget.hpp"
#include "platform/regular_file.hpp"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

namespace tessalin {

namespace {

// The largest block FFmpeg may allocate at once (a setting of the whole process; every load sets
// it). A real file needs a few MiB at most (a frame of 8 channels at 384 kHz of TTA: 13 MB; a
// picture or attachment of any size is not read, see metadata_scan); a crafted one can make a demuxer reserve an
// index of 24 bytes for each of billions of packets it states, which FFmpeg then does without.
constexpr std::size_t kLargestAllocation = std::size_t{32} << 20;

}  // namespace

namespace av {

std::string error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    switch (code) {
        case AVERROR_INVALIDDATA: return std::string("malformed stream: ") + text;
        case AVERROR_PATCHWELCOME:
        case AVERROR(ENOSYS):
        case AVERROR_DECODER_NOT_FOUND:
        case AVERROR_DEMUXER_NOT_FOUND: return std::string("unsupported feature: ") + text;
        case AVERROR(ENOMEM):
            return "limit reached: the file needs a block of memory larger than " +
                   std::to_string(kLargestAllocation >> 20) + " MiB, the most that is set aside at once";
        case AVERROR_INPUT_CHANGED: return "decoder needs to be reset";
        default: return text;
    }
}

}  // namespace av

namespace {

// The stream buffer is small so that the read callback, which polls the work budget, is called
// often: between two calls a demuxer may do work of its own on what it read.
constexpr int kStreamBufferSize = 4096;

VoxCpmError decode_error(std::string text) { return VoxCpmError::audio_decode(std::move(text)); }

// A small allocation of the loader's own that failed.
VoxCpmError out_of_memory() { return decode_error("limit reached: Cannot allocate memory"); }

VoxCpmError no_format_reader() {
    return decode_error("unsupported feature: core (probe): no suitable format reader found");
}

// Only audio containers are recognized; FFmpeg's other demuxers (images, video streams,
// raw data) never claim a file here.
bool is_audio_container(const AVInputFormat* format) {
    static constexpr std::array<std::string_view, 9> names = {
        "wav", "aiff", "caf", "flac", "mp3", "mov,mp4,m4a,3gp,3g2,mj2", "aac", "ogg", "matroska,webm",
    };
    for (std::string_view name : names)
        if (name == format->name) return true;
    return false;
}

// What FFmpeg reads through: the source, with the work budget polled before every read. Once it is
// spent, seeks fail too: a demuxer that could seek on past a failed read would go on to work on
// what it read before (a WAV header's tags, say, which it converts in a search through all of them
// for each).
struct ReadContext {
    ByteSource& source;
    WorkBudget& budget;
    std::uint64_t bytes = 0;
};

int read_packet(void* opaque, std::uint8_t* buffer, int size) {
    auto& context = *static_cast<ReadContext*>(opaque);
    if (context.budget.spent()) return AVERROR_EXIT;
    const int count = context.source.read(buffer, size);
    if (count > 0) context.bytes += static_cast<std::uint64_t>(count);
    return count;
}

std::int64_t seek_stream(void* opaque, std::int64_t offset, int whence) {
    auto& context = *static_cast<ReadContext*>(opaque);
    if (context.budget.was_spent()) return AVERROR_EXIT;
    return context.source.seek(offset, whence);
}

// The stream search polls its interrupt callback once for every packet it reads.
int search_interrupt(void* opaque) { return static_cast<WorkBudget*>(opaque)->spent_on_search_packet() ? 1 : 0; }

// The default track: the first audio stream marked default, else the first audio stream.
std::optional<int> default_track(const AVFormatContext& format) {
    std::optional<int> first;
    for (unsigned i = 0; i < format.nb_streams; ++i) {
        const AVStream* stream = format.streams[i];
        if (stream->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
        if (stream->disposition & AV_DISPOSITION_DEFAULT) return static_cast<int>(i);
        if (!first) first = static_cast<int>(i);
    }
    return first;
}

// The duration the container states for the track (else for the whole file), in seconds. One
// that FFmpeg only estimates from the bit rate and the file's size is not stated.
std::optional<double> stated_seconds(const AVFormatContext& format, const AVStream& stream) {
    if (format.duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return std::nullopt;
    if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0 && stream.time_base.num > 0 &&
        stream.time_base.den > 0)
        return static_cast<double>(stream.duration) * av_q2d(stream.time_base);
    if (format.duration != AV_NOPTS_VALUE && format.duration > 0)
        return static_cast<double>(format.duration) / AV_TIME_BASE;
    return std::nullopt;
}

// Why the limits refuse audio at `rate` Hz in `channels` channels, where the file states them
// (a track may leave either unstated, 0, until it is decoded; a frame states both).
std::optional<ClipRefusal> refused_format(const ClipLimits& limits, std::int64_t rate, std::int64_t channels) {
    if (rate != 0 && (rate < limits.min_sample_rate || rate > limits.max_sample_rate)) return RateOutOfRange{rate};
    if (channels > limits.max_channels) return TooManyChannels{channels};
    return std::nullopt;
}

// The same for a decoded frame, which states both.
std::optional<ClipRefusal> refused_frame_format(const ClipLimits& limits, std::int64_t rate, std::int64_t channels) {
    if (rate <= 0) return RateOutOfRange{rate};
    return refused_format(limits, rate, channels);
}

// The most samples a clip within the limits decodes per channel at `rate`: the limit and the
// allowance, rounded up.
std::uint64_t most_samples(const ClipLimits& limits, std::uint64_t rate) {
    const double seconds = std::max(limits.max_seconds + kPrimingAllowanceSeconds, 0.0);
    return static_cast<std::uint64_t>(std::ceil(seconds * static_cast<double>(rate)));
}

// Only `track` is read on: the demuxer drops the other tracks' packets.
void discard_all_but(AVFormatContext& format, int track) {
    for (unsigned i = 0; i < format.nb_streams; ++i)
        if (static_cast<int>(i) != track) format.streams[i]->discard = AVDISCARD_ALL;
}

// Judges each buffer the decoder asks for, before it decodes into it: a frame at a rate or in
// channels outside the limits, or one that would take the audio decoded past the limit and the
// allowance, is refused. Checking after each frame is not enough, since one frame can hold minutes
// of audio (an ADPCM block of 64 KB, an ALAC frame of 16M samples). A codec that asks for a whole
// frame for a short last one (TTA) is not refused for it within the allowance.
struct BufferGate {
    const ClipLimits& limits;
    const AudioTally& tally;
    std::optional<ClipRefusal> refusal;     // for the frame's rate or channels
    std::optional<double> refused_seconds;  // what the frame refused for its length would hold

    // A frame was refused, or found on its way out to be at a rate or in channels outside the limits.
    bool refused_a_frame() const { return refusal || refused_seconds; }
};

constexpr int kRefusedFrame = FFERRTAG('B', 'N', 'D', 'S');

// The decoder's get_buffer2, its `opaque` the BufferGate.
int gated_buffer(AVCodecContext* context, AVFrame* frame, int flags) {
    auto& gate = *static_cast<BufferGate*>(context->opaque);
    const int rate = frame->sample_rate > 0 ? frame->sample_rate : context->sample_rate;
    gate.refusal = refused_frame_format(gate.limits, rate, frame->ch_layout.nb_channels);
    if (gate.refusal) return kRefusedFrame;
    const double seconds = static_cast<double>(std::max(frame->nb_samples, 0)) / rate;
    if (runs_past(gate.tally.decoded_seconds() + seconds, gate.limits.max_seconds + kPrimingAllowanceSeconds)) {
        gate.refused_seconds = seconds;
        return kRefusedFrame;
    }
    return avcodec_default_get_buffer2(context, frame, flags);
}

// How far the audio runs past the limit. Where every frame was decoded, the tally's length. Else
// what was counted is a lower bound (after a refused frame, what that frame would have added less
// the allowance), and the container's duration, less the priming it counts too (MP3, Opus), is
// given instead where it is at least as long. That duration is counted at the track's rate (an Ogg
// file's last granule position over the first link's rate, an MP3 file's frames at its first
// frame's), so it says nothing once the frames come at another rate.
OverLimit over_limit(const AudioTally& tally, std::optional<double> refused_frame, bool decoded_all,
                     std::optional<double> stated, std::uint32_t track_rate) {
    if (decoded_all && !refused_frame) return {tally.audio_seconds(), false};
    double counted = tally.audio_seconds();
    if (refused_frame)
        counted = std::max(counted, tally.decoded_seconds() + *refused_frame - kPrimingAllowanceSeconds);
    const double priming = tally.credited_priming_seconds();
    if (stated && tally.single_rate() == track_rate && *stated - priming >= counted) return {*stated - priming, false};
    return {counted, true};
}

// Probes the stream (the extension in `hint_url` as a hint) and opens it in an audio container's
// demuxer.
Result<av::FormatContext> open_container(AVIOContext& io, const std::string& hint_url) {
    const AVInputFormat* input_format = nullptr;
    const char* url = hint_url.c_str();
    int probed = av_probe_input_buffer2(&io, &input_format, url, nullptr, 0, 0);
    if (probed == AVERROR_INVALIDDATA || probed == AVERROR_EOF) return std::unexpected(no_format_reader());
    if (probed < 0) return std::unexpected(decode_error(av::error_text(probed)));
    if (input_format == nullptr || !is_audio_container(input_format)) return std::unexpected(no_format_reader());

    AVFormatContext* raw_format = avformat_alloc_context();
    if (raw_format == nullptr) return std::unexpected(out_of_memory());
    raw_format->pb = &io;
    // Nothing is sought, so no index is built from what the file states (Matroska's cue points
    // would be sorted into one, each in a search through those before it).
    raw_format->flags |= AVFMT_FLAG_IGNIDX;
    AVDictionary* options = nullptr;
    // Every sample of the track is presented: no edit list hides encoder delay or padding.
    av_dict_set(&options, "ignore_editlist", "1", 0);
    // WAV packets of 16 KiB rather than 4 KiB: a minute of 8 channels at 384 kHz is 90,000 packets
    // of the smaller kind, whose handling costs as much as the samples in them.
    av_dict_set(&options, "max_size", "16384", 0);
    int opened = avformat_open_input(&raw_format, url, input_format, &options);
    av_dict_free(&options);
    if (opened < 0) return std::unexpected(decode_error(av::error_text(opened)));  // raw_format freed
    return av::FormatContext(raw_format);
}

// The stream search, which decodes a frame or so of each track with decoders of its own. With
// limits, those are held to the bound of ours (one frame can hold hours of audio), and the search
// to the work budget and a count of packets. Only `track`, where known, is searched.
int search_streams(AVFormatContext& format, std::optional<int> track, const std::optional<ClipLimits>& limits,
                   WorkBudget& budget) {
    if (track) discard_all_but(format, *track);
    std::vector<AVDictionary*> options(format.nb_streams, nullptr);
    if (limits) {
        for (unsigned i = 0; i < format.nb_streams; ++i) {
            const AVCodecParameters& found = *format.streams[i]->codecpar;
            const std::uint64_t rate = found.sample_rate > 0 ? std::min<std::uint64_t>(found.sample_rate, limits->max_sample_rate)
                                                             : limits->max_sample_rate;
            const int channels = found.ch_layout.nb_channels > 0 ? std::min(found.ch_layout.nb_channels, limits->max_channels)
                                                                 : limits->max_channels;
            av_dict_set_int(&options[i], "max_samples", static_cast<std::int64_t>(most_samples(*limits, rate) * channels), 0);
        }
        format.interrupt_callback = {search_interrupt, &budget};
    }
    const int searched = avformat_find_stream_info(&format, options.data());
    format.interrupt_callback = {};
    for (AVDictionary*& entry : options) av_dict_free(&entry);
    return searched;
}

// What one decoding pass gives: the samples it kept, and the length of everything decoded.
struct Decoded {
    DecodedAudio audio;
    AudioLength length;
};

// Decodes the default track. With `keep_samples` false every frame is only counted (and
// `limits` have no use).
Result<Decoded> decode(ByteSource& source, const std::string& hint_url, const std::optional<ClipLimits>& limits,
                       bool keep_samples) {
    av_log_set_level(AV_LOG_QUIET);
    av_max_alloc(kLargestAllocation);

    WorkBudget budget = limits ? WorkBudget(limits->work_seconds) : WorkBudget();
    ReadContext reading{source, budget};
    Decoded decoded;
    DecodedAudio& result = decoded.audio;
    std::uint64_t packets_read = 0;
    // The result as it stands, with the refusal (if any) and what was read.
    auto finished = [&](std::optional<ClipRefusal> refusal) -> Result<Decoded> {
        result.refusal = std::move(refusal);
        result.work.bytes_read = reading.bytes;
        result.work.packets_read = packets_read;
        result.work.samples_decoded = decoded.length.samples;
        return std::move(decoded);
    };
    // A failure after the budget ran out is the budget's: FFmpeg makes what it likes of a read
    // refused.
    auto failed = [&](VoxCpmError error) -> Result<Decoded> {
        if (budget.was_spent()) return finished(OverWorkBudget{});
        return std::unexpected(std::move(error));
    };

    // Nothing of the clip's tags is needed, and FFmpeg would spend on them what their count
    // squared says, or read pictures whole.
    hide_metadata(source);

    auto* buffer = static_cast<unsigned char*>(av_malloc(kStreamBufferSize));
    if (buffer == nullptr) return std::unexpected(out_of_memory());
    av::IoContext io(avio_alloc_context(buffer, kStreamBufferSize, 0, &reading, read_packet, nullptr, seek_stream));
    if (!io) {
        av_free(buffer);
        return std::unexpected(out_of_memory());
    }

    if (limits) budget.hold_to(limits->header_work_seconds);
    auto opened = open_container(*io, hint_url);
    if (!opened) return failed(std::move(opened.error()));
    av::FormatContext format = std::move(*opened);
    if (budget.spent()) return finished(OverWorkBudget{});
    if (limits) budget.hold_to(limits->work_seconds);

    // A track stating a rate or channels outside the limits is refused before anything of it is
    // decoded, the stream search's decoding included.
    std::optional<int> track = default_track(*format);
    if (limits && track) {
        const AVCodecParameters& stated = *format->streams[*track]->codecpar;
        if (auto refusal = refused_format(*limits, stated.sample_rate, stated.ch_layout.nb_channels))
            return finished(std::move(refusal));
    }
    if (int searched = search_streams(*format, track, limits, budget); searched < 0)
        return failed(decode_error(av::error_text(searched)));
    if (budget.was_spent()) return finished(OverWorkBudget{});

    if (!track) track = default_track(*format);
    if (!track) return std::unexpected(decode_error("no default track"));
    discard_all_but(*format, *track);
    const AVStream& stream = *format->streams[*track];
    const AVCodecParameters& parameters = *stream.codecpar;
    if (parameters.sample_rate <= 0) return std::unexpected(decode_error("unknown sample rate"));
    const auto sample_rate = static_cast<std::uint32_t>(parameters.sample_rate);
    if (limits)
        if (auto refusal = refused_format(*limits, sample_rate, parameters.ch_layout.nb_channels))
            return finished(std::move(refusal));

    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(parameters.codec_id);
    const bool lossless = descriptor != nullptr && (descriptor->props & AV_CODEC_PROP_LOSSLESS) != 0;
    AudioTally tally(credit_for(parameters, lossless));
    // The limit judges the audio (AudioTally), and decoding stops once the audio is surely past
    // it, whatever later frames may still state or end with: at the latest when the audio decoded
    // passes it by the allowance, which the decoder is held to.
    std::optional<BufferGate> gate;  // outlives the decoder, whose `opaque` it is
    if (limits) gate.emplace(BufferGate{*limits, tally, std::nullopt, std::nullopt});

    const AVCodec* codec = avcodec_find_decoder(parameters.codec_id);
    if (codec == nullptr) return std::unexpected(decode_error("unsupported feature: core (codec):unsupported codec"));
    av::CodecContext decoder(avcodec_alloc_context3(codec));
    if (!decoder) return std::unexpected(out_of_memory());
    if (int r = avcodec_parameters_to_context(decoder.get(), &parameters); r < 0)
        return std::unexpected(decode_error(av::error_text(r)));
    decoder->pkt_timebase = stream.time_base;
    // Keep encoder delay and trailing padding in the output.
    decoder->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
    if (gate) {
        decoder->opaque = &*gate;
        decoder->get_buffer2 = gated_buffer;
    }
    if (int r = avcodec_open2(decoder.get(), codec, nullptr); r < 0) return failed(decode_error(av::error_text(r)));

    av::Packet packet(av_packet_alloc());
    av::Frame frame(av_frame_alloc());
    if (!packet || !frame) return std::unexpected(out_of_memory());
    FrameReader reader(parameters.codec_id, parameters.bits_per_raw_sample);
    result.sample_rate = sample_rate;
    decoded.length.sample_rate = sample_rate;
    decoded.length.codec = avcodec_get_name(parameters.codec_id);
    decoded.length.lossless = lossless;
    // Room for all a clip may hold at the track's rate, so that the samples are never copied to
    // grow (only what is written takes memory).
    if (limits && keep_samples)
        result.samples.reserve(most_samples(*limits, sample_rate));

    // Past the limit: by the audio counted, or by the decoder's asking room for a frame past it.
    auto past_limit = [&] { return gate && (gate->refused_seconds || runs_past(tally.audio_seconds(), limits->max_seconds)); };
    // Nothing more to decode for the limits: the clip is refused whatever follows.
    auto done = [&] { return gate && (past_limit() || gate->refusal || budget.spent()); };

    bool flushed = false;  // the decoder gave its last frame
    // Takes every frame the decoder has ready, until the limits are done with the clip. A frame
    // that fails as malformed data is dropped.
    auto drain = [&]() -> std::optional<VoxCpmError> {
        while (!done()) {
            int r = avcodec_receive_frame(decoder.get(), frame.get());
            flushed = r == AVERROR_EOF;
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF || (gate && gate->refused_a_frame()))
                return std::nullopt;
            if (r == AVERROR_INVALIDDATA) continue;
            if (r < 0) return decode_error(av::error_text(r));
            const std::uint32_t rate = frame->sample_rate > 0 ? static_cast<std::uint32_t>(frame->sample_rate) : sample_rate;
            if (gate) gate->refusal = refused_frame_format(*limits, rate, frame->ch_layout.nb_channels);
            if (!gate || !gate->refusal) {
                tally.add(*frame, rate);
                decoded.length.samples = tally.decoded_samples();
                if (keep_samples && frame->nb_samples > 0) {
                    reader.append(*frame, result.samples);
                    if (result.runs.empty() || result.runs.back().sample_rate != rate) result.runs.push_back({rate, 0});
                    result.runs.back().length += static_cast<std::size_t>(frame->nb_samples);
                }
            }
            av_frame_unref(frame.get());
        }
        return std::nullopt;
    };

    bool stream_ended = false;
    while (!done()) {
        int r = av_read_frame(format.get(), packet.get());
        if (r == AVERROR_EOF || r == AVERROR_INPUT_CHANGED) {
            stream_ended = true;
            break;
        }
        if (r < 0) return failed(decode_error(av::error_text(r)));
        ++packets_read;
        if (packet->stream_index != *track) {
            av_packet_unref(packet.get());
            continue;
        }
        int sent = avcodec_send_packet(decoder.get(), packet.get());
        av_packet_unref(packet.get());
        if (gate && gate->refused_a_frame()) break;  // whatever error the decoder made of it
        if (sent == AVERROR_INVALIDDATA) continue;  // a damaged packet is skipped, no gap filled
        if (sent < 0) return failed(decode_error(av::error_text(sent)));
        if (auto error = drain()) return failed(std::move(*error));
    }
    // Frames the decoder still holds at the end of the stream.
    if (stream_ended && !done() && avcodec_send_packet(decoder.get(), nullptr) == 0) {
        if (auto error = drain()) return failed(std::move(*error));
    }
    if (!gate) return finished(std::nullopt);
    if (gate->refusal) return finished(std::move(gate->refusal));
    if (past_limit())
        return finished(over_limit(tally, gate->refused_seconds, flushed, stated_seconds(*format, stream), sample_rate));
    if (budget.was_spent()) return finished(OverWorkBudget{});
    return finished(std::nullopt);
}

// "hint.<extension>" for a path whose last component has an extension, else "".
std::string hint_url_for(const std::filesystem::path& path) {
    const std::filesystem::path extension = path.filename().extension();
    if (extension.empty()) return {};
    return "hint" + extension.string();
}

// Decodes the regular file at `path` (only a regular file: a pipe named as a clip would
// otherwise hold the caller forever), its extension the hint.
Result<Decoded> decode_file(const std::filesystem::path& path, const std::optional<ClipLimits>& limits,
                            bool keep_samples) {
    auto file = platform::open_regular_file(path);
    if (!file) return std::unexpected(std::move(file.error()));
    ByteSource source = ByteSource::from_file(std::move(*file));
    return decode(source, hint_url_for(path), limits, keep_samples);
}

}  // namespace

Result<DecodedAudio> load_audio(const std::filesystem::path& path, std::optional<ClipLimits> limits) {
    auto decoded = decode_file(path, limits, true);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return std::move(decoded->audio);
}

Result<DecodedAudio> load_audio(std::span<const std::uint8_t> bytes, std::optional<ClipLimits> limits) {
    ByteSource source = ByteSource::from_bytes(bytes);
    auto decoded = decode(source, "", limits, true);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return std::move(decoded->audio);
}

Result<AudioLength> measure_audio(const std::filesystem::path& path) {
    auto decoded = decode_file(path, std::nullopt, false);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return std::move(decoded->length);
}

}  // namespace tessalin
