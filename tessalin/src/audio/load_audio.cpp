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

#include "audio/av_handles.hpp"
#include "audio/byte_source.hpp"
#include "audio/mixdown.hpp"
#include "platform/regular_file.hpp"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libavutil/samplefmt.h>
}

namespace tessalin {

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
        case AVERROR(ENOMEM): return std::string("limit reached: ") + text;
        case AVERROR_INPUT_CHANGED: return "decoder needs to be reset";
        default: return text;
    }
}

}  // namespace av

namespace {

constexpr int kStreamBufferSize = 65536;

VoxCpmError decode_error(std::string text) { return VoxCpmError::audio_decode(std::move(text)); }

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

int read_packet(void* opaque, std::uint8_t* buffer, int size) {
    return static_cast<ByteSource*>(opaque)->read(buffer, size);
}

std::int64_t seek_stream(void* opaque, std::int64_t offset, int whence) {
    return static_cast<ByteSource*>(opaque)->seek(offset, whence);
}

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

SampleFormat packed_format(AVSampleFormat format) {
    switch (av_get_packed_sample_fmt(format)) {
        case AV_SAMPLE_FMT_U8: return SampleFormat::U8;
        case AV_SAMPLE_FMT_S16: return SampleFormat::S16;
        case AV_SAMPLE_FMT_S32: return SampleFormat::S32;
        case AV_SAMPLE_FMT_DBL: return SampleFormat::F64;
        default: return SampleFormat::F32;
    }
}

// Turns decoded frames into buffers of the source's own sample format. FFmpeg hands some
// codecs' samples over in a wider or differently signed format than the file stores them
// (signed 8-bit PCM as unsigned 8-bit, unsigned 16-bit PCM as signed 16-bit, 8-bit FLAC
// shifted into 16 bits, 64-bit PCM); those are converted back into a scratch buffer first,
// so that each keeps the scaling of its stored format.
class FrameReader {
public:
    FrameReader(AVCodecID codec, int bits_per_raw_sample) : codec_(codec), bits_(bits_per_raw_sample) {}

    void append(const AVFrame& frame, std::vector<float>& samples) {
        const auto format = static_cast<AVSampleFormat>(frame.format);
        const int channel_count = frame.ch_layout.nb_channels;
        if (channel_count <= 0 || frame.nb_samples <= 0) return;
        const auto frames = static_cast<std::size_t>(frame.nb_samples);
        const bool planar = av_sample_fmt_is_planar(format) != 0;
        const auto bytes = static_cast<std::size_t>(av_get_bytes_per_sample(format));
        const AVSampleFormat packed = av_get_packed_sample_fmt(format);

        channels_.assign(static_cast<std::size_t>(channel_count), {});
        for (int c = 0; c < channel_count; ++c) {
            const std::uint8_t* base = planar ? frame.extended_data[c] : frame.extended_data[0] + bytes * static_cast<std::size_t>(c);
            channels_[static_cast<std::size_t>(c)] = {base, planar ? std::size_t{1} : static_cast<std::size_t>(channel_count)};
        }

        SampleFormat stored = packed_format(format);
        if (packed == AV_SAMPLE_FMT_U8 && (codec_ == AV_CODEC_ID_PCM_S8 || codec_ == AV_CODEC_ID_PCM_S8_PLANAR)) {
            stored = SampleFormat::S8;
            rewrite<std::uint8_t, std::int8_t>(frames, [](std::uint8_t x) { return static_cast<std::int8_t>(x - 128); });
        } else if (packed == AV_SAMPLE_FMT_S16 && (codec_ == AV_CODEC_ID_PCM_U16LE || codec_ == AV_CODEC_ID_PCM_U16BE)) {
            stored = SampleFormat::U16;
            rewrite<std::int16_t, std::uint16_t>(frames, [](std::int16_t x) { return static_cast<std::uint16_t>(x + 32768); });
        } else if (packed == AV_SAMPLE_FMT_S16 && (codec_ == AV_CODEC_ID_FLAC || codec_ == AV_CODEC_ID_ALAC) &&
                   bits_ > 0 && bits_ <= 8) {
            stored = SampleFormat::S8;
            const int shift = 16 - bits_;
            rewrite<std::int16_t, std::int8_t>(frames, [shift](std::int16_t x) { return static_cast<std::int8_t>(x >> shift); });
        } else if (packed == AV_SAMPLE_FMT_S64) {
            stored = SampleFormat::F64;
            rewrite<std::int64_t, double>(frames, [](std::int64_t x) { return static_cast<double>(x) * 0x1p-63; });
        }
        append_mono({stored, frames, channels_}, samples);
    }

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

// PCM codecs (A-law and mu-law among them, which are not lossless) store samples one by one,
// in packets of any size: they have no codec frames, and so no priming or padding.
bool is_pcm(AVCodecID codec) { return codec >= AV_CODEC_ID_PCM_S16LE && codec < AV_CODEC_ID_ADPCM_IMA_QT; }

// ADPCM codecs start decoding with their first sample (no priming), but fill their last block.
bool is_adpcm(AVCodecID codec) { return codec >= AV_CODEC_ID_ADPCM_IMA_QT && codec < AV_CODEC_ID_AMR_NB; }

// The most that the priming and padding of a lossy codec take away from a clip's length, all
// together: Opus's largest pre-skip is 1.37 s, an MP3 encoder's tag at 8 kHz states about 1 s.
constexpr double kPrimingAllowanceSeconds = 2.0;

std::uint32_t little_endian_32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// The samples a frame's skip data (attached since the decoder leaves trimming to us) says to
// skip from its start on and to discard at its end.
struct FrameTrim {
    std::uint64_t skip = 0;
    std::uint64_t discard = 0;
};

FrameTrim stated_trim(const AVFrame& frame) {
    const AVFrameSideData* data = av_frame_get_side_data(&frame, AV_FRAME_DATA_SKIP_SAMPLES);
    if (data == nullptr || data->size < 8) return {};
    return {little_endian_32(data->data), little_endian_32(data->data + 4)};
}

// What the tally may take away from the decoded samples as the codec's priming and padding.
struct Credit {
    bool stated = false;       // what the file states: skip data, frames marked for discarding
    bool first_frame = false;  // the first frame, where the file states no start
    bool last_frame = false;   // the last frame, where it states no end
    std::uint64_t cap = 0;     // all of it together
};

// The allowance in samples at `sample_rate`.
std::uint64_t priming_cap(std::uint64_t sample_rate) {
    return static_cast<std::uint64_t>(kPrimingAllowanceSeconds * static_cast<double>(sample_rate));
}

// `seconds` at `sample_rate` in whole samples (rounded up); none without a limit, or past any
// count of samples.
std::optional<std::uint64_t> frames_in(std::optional<double> seconds, std::uint64_t sample_rate) {
    if (!seconds) return std::nullopt;
    const double frames = std::ceil(std::max(*seconds, 0.0) * static_cast<double>(sample_rate));
    if (frames >= 0x1p62) return std::nullopt;
    return static_cast<std::uint64_t>(frames);
}

// Lossy codecs: what the file states, else one frame at each end. ADPCM: the padding of the last
// block, at most a block less one sample (the file's skip data means nothing to it). PCM and
// lossless codecs: none.
Credit credit_for(const AVCodecParameters& parameters, bool lossless) {
    const std::uint64_t cap = priming_cap(static_cast<std::uint64_t>(parameters.sample_rate));
    if (is_adpcm(parameters.codec_id)) {
        // The function only reads the parameters.
        const int block = parameters.block_align > 0
                              ? av_get_audio_frame_duration2(const_cast<AVCodecParameters*>(&parameters),
                                                             parameters.block_align)
                              : 0;
        return {.last_frame = true, .cap = block > 0 ? std::min(cap, static_cast<std::uint64_t>(block) - 1) : cap};
    }
    if (lossless || is_pcm(parameters.codec_id)) return {};
    return {.stated = true, .first_frame = true, .last_frame = true, .cap = cap};
}

// The length of a track's audio, followed frame by frame: the decoded samples less the codec's
// priming and padding, as far as `Credit` allows. Where the file states them they are taken as
// the decoder would trim them: a skip at the start may run over several frames, a discard at a
// frame's end counts when it fits the frame, and a frame marked for discarding is left out whole.
// The decoder attaches skip data to every frame, zeros included, so only a nonzero count says
// that the file states an end. Where the file states nothing at an end, the samples of one frame
// there (the first frame at the start, the last one at the end) are taken as priming or padding.
class AudioTally {
public:
    explicit AudioTally(Credit credit) : credit_(credit) {}

    void add(const AVFrame& frame) {
        if (frame.nb_samples <= 0) return;
        const auto samples = static_cast<std::uint64_t>(frame.nb_samples);
        decoded_ += samples;
        std::uint64_t audio = samples;
        if (credit_.stated) {
            if (frame.flags & AV_FRAME_FLAG_DISCARD) {
                pending_skip_ -= std::min(pending_skip_, samples);
                stated_ += samples;
                return;
            }
            const FrameTrim trim = stated_trim(frame);
            if (trim.skip > 0) {
                pending_skip_ = trim.skip;
                start_stated_ = true;
            }
            const std::uint64_t skipped = std::min(pending_skip_, samples);
            pending_skip_ -= skipped;
            skipped_ += skipped;
            audio -= skipped;
            if (trim.discard > 0 && trim.discard <= audio) {
                audio -= trim.discard;
                end_stated_ = true;
            }
            stated_ += samples - audio;
        }
        if (frames_ == 0) first_frame_ = audio;
        last_frame_ = audio;
        ++frames_;
    }

    // Every sample decoded, priming and padding included.
    std::uint64_t decoded() const { return decoded_; }

    // The priming skipped as the file states it, which a container's duration counts as well.
    std::uint64_t credited_priming() const { return std::min(skipped_, credit_.cap); }

    // The audio's length if the stream ended after the frames added so far. Frames still to come
    // never make it shorter: each adds its samples to what was decoded and at most as many to the
    // credit (the allowance for the end only moves on to a later frame, or goes once the file
    // states the end). With the credit capped, the length passes a limit once the decoded
    // samples pass it by the cap.
    std::uint64_t audio() const { return decoded_ - std::min({credit(), credit_.cap, decoded_}); }

private:
    std::uint64_t credit() const {
        const bool first = credit_.first_frame && !start_stated_ && frames_ > 0;
        std::uint64_t credit = stated_ + (first ? first_frame_ : 0);
        if (credit_.last_frame && !end_stated_ && frames_ > (first ? 1u : 0u)) credit += last_frame_;
        return credit;
    }

    Credit credit_;
    std::uint64_t decoded_ = 0;
    std::uint64_t stated_ = 0;  // what the file states as priming and padding
    std::uint64_t pending_skip_ = 0;
    std::uint64_t skipped_ = 0;
    bool start_stated_ = false;
    bool end_stated_ = false;
    std::uint64_t frames_ = 0;  // frames holding samples, but not marked for discarding
    std::uint64_t first_frame_ = 0;
    std::uint64_t last_frame_ = 0;
};

// Keeps a decoder from making a frame that would take the samples decoded past `most`: its
// request for the frame's buffer is refused. Checking after each frame is not enough, since one
// frame can hold minutes of audio (an ADPCM block of 64 KB, an ALAC frame of 16M samples).
struct SampleBound {
    std::uint64_t most = 0;
    std::uint64_t decoded = 0;            // kept up to date by the decoding pass
    std::optional<std::uint64_t> refused;  // the samples of the frame refused
};

constexpr int kRefusedFrame = FFERRTAG('B', 'N', 'D', 'S');

// The decoder's get_buffer2, its `opaque` the SampleBound.
int bounded_buffer(AVCodecContext* context, AVFrame* frame, int flags) {
    auto& bound = *static_cast<SampleBound*>(context->opaque);
    const auto samples = static_cast<std::uint64_t>(std::max(frame->nb_samples, 0));
    if (bound.decoded + samples > bound.most) {
        bound.refused = samples;
        return kRefusedFrame;
    }
    return avcodec_default_get_buffer2(context, frame, flags);
}

// How far the audio runs past the limit. Where every frame was decoded, the tally's length. Else
// what was counted is a lower bound (after a refused frame, what that frame would have added less
// the most the tally credits), and the container's duration, less the priming it counts too (MP3,
// Opus), is given instead where it is at least as long.
OverLimit over_limit(const AudioTally& tally, const SampleBound& bound, const Credit& credit, bool decoded_all,
                     std::optional<double> stated, std::uint32_t sample_rate) {
    const auto seconds = [&](std::uint64_t samples) { return static_cast<double>(samples) / sample_rate; };
    if (decoded_all && !bound.refused) return {seconds(tally.audio()), false};
    std::uint64_t counted = tally.audio();
    if (bound.refused) counted = std::max(counted, tally.decoded() + *bound.refused - credit.cap);
    const double priming = seconds(tally.credited_priming());
    if (stated && *stated - priming >= seconds(counted)) return {*stated - priming, false};
    return {seconds(counted), true};
}

// What one decoding pass gives: the samples it kept, and the length of everything decoded.
struct Decoded {
    DecodedAudio audio;
    AudioLength length;
};

// Decodes the default track. With `keep_samples` false every frame is only counted (and
// `max_seconds` has no use).
Result<Decoded> decode(ByteSource& source, const std::string& hint_url, std::optional<double> max_seconds,
                       bool keep_samples) {
    av_log_set_level(AV_LOG_QUIET);

    auto* buffer = static_cast<unsigned char*>(av_malloc(kStreamBufferSize));
    if (buffer == nullptr) return std::unexpected(decode_error(av::error_text(AVERROR(ENOMEM))));
    av::IoContext io(avio_alloc_context(buffer, kStreamBufferSize, 0, &source, read_packet, nullptr, seek_stream));
    if (!io) {
        av_free(buffer);
        return std::unexpected(decode_error(av::error_text(AVERROR(ENOMEM))));
    }

    // Probe with the extension as a hint.
    const AVInputFormat* input_format = nullptr;
    const char* url = hint_url.c_str();
    int probed = av_probe_input_buffer2(io.get(), &input_format, url, nullptr, 0, 0);
    if (probed == AVERROR_INVALIDDATA || probed == AVERROR_EOF) return std::unexpected(no_format_reader());
    if (probed < 0) return std::unexpected(decode_error(av::error_text(probed)));
    if (input_format == nullptr || !is_audio_container(input_format)) return std::unexpected(no_format_reader());

    AVFormatContext* raw_format = avformat_alloc_context();
    if (raw_format == nullptr) return std::unexpected(decode_error(av::error_text(AVERROR(ENOMEM))));
    raw_format->pb = io.get();
    AVDictionary* options = nullptr;
    // Every sample of the track is presented: no edit list hides encoder delay or padding.
    av_dict_set(&options, "ignore_editlist", "1", 0);
    int opened = avformat_open_input(&raw_format, url, input_format, &options);
    av_dict_free(&options);
    if (opened < 0) return std::unexpected(decode_error(av::error_text(opened)));  // raw_format freed
    av::FormatContext format(raw_format);

    // The stream search decodes a frame or so of each track with decoders of its own, which are
    // held to the same bound as ours below (one frame can hold hours of audio).
    std::vector<AVDictionary*> search_options(format->nb_streams, nullptr);
    if (max_seconds) {
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            const AVCodecParameters& found = *format->streams[i]->codecpar;
            const std::uint64_t rate = found.sample_rate > 0 ? static_cast<std::uint64_t>(found.sample_rate) : 384000;
            const std::uint64_t channels = static_cast<std::uint64_t>(std::max(found.ch_layout.nb_channels, 1));
            const std::optional<std::uint64_t> frames = frames_in(max_seconds, rate);
            if (!frames) continue;
            const std::uint64_t per_channel = std::min<std::uint64_t>(*frames + priming_cap(rate), INT64_MAX / channels);
            av_dict_set_int(&search_options[i], "max_samples", static_cast<std::int64_t>(per_channel * channels), 0);
        }
    }
    int info = avformat_find_stream_info(format.get(), search_options.data());
    for (AVDictionary*& entry : search_options) av_dict_free(&entry);
    if (info < 0) return std::unexpected(decode_error(av::error_text(info)));

    std::optional<int> track = default_track(*format);
    if (!track) return std::unexpected(decode_error("no default track"));
    for (unsigned i = 0; i < format->nb_streams; ++i)
        if (static_cast<int>(i) != *track) format->streams[i]->discard = AVDISCARD_ALL;
    const AVStream& stream = *format->streams[*track];
    const AVCodecParameters& parameters = *stream.codecpar;
    if (parameters.sample_rate <= 0) return std::unexpected(decode_error("unknown sample rate"));
    const auto sample_rate = static_cast<std::uint32_t>(parameters.sample_rate);

    const AVCodecDescriptor* descriptor = avcodec_descriptor_get(parameters.codec_id);
    const bool lossless = descriptor != nullptr && (descriptor->props & AV_CODEC_PROP_LOSSLESS) != 0;
    const Credit credit = credit_for(parameters, lossless);
    // The limit judges the audio (AudioTally), and decoding stops once the audio is surely past
    // it, whatever later frames may still state or end with: at the latest when the samples
    // decoded pass it by the most the tally credits, which the decoder is held to.
    const std::optional<std::uint64_t> limit_frames = frames_in(max_seconds, sample_rate);
    SampleBound bound;  // outlives the decoder, whose `opaque` it is

    const AVCodec* codec = avcodec_find_decoder(parameters.codec_id);
    if (codec == nullptr) return std::unexpected(decode_error("unsupported feature: core (codec):unsupported codec"));
    av::CodecContext decoder(avcodec_alloc_context3(codec));
    if (!decoder) return std::unexpected(decode_error(av::error_text(AVERROR(ENOMEM))));
    if (int r = avcodec_parameters_to_context(decoder.get(), &parameters); r < 0)
        return std::unexpected(decode_error(av::error_text(r)));
    decoder->pkt_timebase = stream.time_base;
    // Keep encoder delay and trailing padding in the output.
    decoder->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
    if (limit_frames) {
        bound.most = *limit_frames + credit.cap;
        decoder->opaque = &bound;
        decoder->get_buffer2 = bounded_buffer;
    }
    if (int r = avcodec_open2(decoder.get(), codec, nullptr); r < 0) return std::unexpected(decode_error(av::error_text(r)));

    av::Packet packet(av_packet_alloc());
    av::Frame frame(av_frame_alloc());
    if (!packet || !frame) return std::unexpected(decode_error(av::error_text(AVERROR(ENOMEM))));
    FrameReader reader(parameters.codec_id, parameters.bits_per_raw_sample);
    Decoded decoded;
    DecodedAudio& result = decoded.audio;
    result.sample_rate = sample_rate;
    decoded.length.sample_rate = sample_rate;
    decoded.length.codec = avcodec_get_name(parameters.codec_id);
    decoded.length.lossless = lossless;

    AudioTally tally(credit);
    // Past the limit: by the audio counted, or by the decoder's asking room for a frame past the
    // bound.
    auto past_limit = [&] { return limit_frames && (bound.refused || tally.audio() > *limit_frames); };

    bool flushed = false;  // the decoder gave its last frame
    // Takes every frame the decoder has ready, until the audio is past the limit. A frame that
    // fails as malformed data is dropped.
    auto drain = [&]() -> std::optional<VoxCpmError> {
        while (!past_limit()) {
            int r = avcodec_receive_frame(decoder.get(), frame.get());
            flushed = r == AVERROR_EOF;
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF || bound.refused) return std::nullopt;
            if (r == AVERROR_INVALIDDATA) continue;
            if (r < 0) return decode_error(av::error_text(r));
            tally.add(*frame);
            bound.decoded = tally.decoded();
            if (keep_samples) reader.append(*frame, result.samples);
            av_frame_unref(frame.get());
        }
        return std::nullopt;
    };

    bool stream_ended = false;
    while (!past_limit()) {
        int r = av_read_frame(format.get(), packet.get());
        if (r == AVERROR_EOF || r == AVERROR_INPUT_CHANGED) {
            stream_ended = true;
            break;
        }
        if (r < 0) return std::unexpected(decode_error(av::error_text(r)));
        if (packet->stream_index != *track) {
            av_packet_unref(packet.get());
            continue;
        }
        int sent = avcodec_send_packet(decoder.get(), packet.get());
        av_packet_unref(packet.get());
        if (bound.refused) break;  // whatever error the decoder made of it
        if (sent == AVERROR_INVALIDDATA) continue;  // a damaged packet is skipped, no gap filled
        if (sent < 0) return std::unexpected(decode_error(av::error_text(sent)));
        if (auto error = drain()) return std::unexpected(std::move(*error));
    }
    // Frames the decoder still holds at the end of the stream.
    if (stream_ended && avcodec_send_packet(decoder.get(), nullptr) == 0) {
        if (auto error = drain()) return std::unexpected(std::move(*error));
    }
    decoded.length.samples = tally.decoded();
    if (past_limit())
        result.over_limit = over_limit(tally, bound, credit, flushed, stated_seconds(*format, stream), sample_rate);
    return decoded;
}

// "hint.<extension>" for a path whose last component has an extension, else "".
std::string hint_url_for(const std::filesystem::path& path) {
    const std::filesystem::path extension = path.filename().extension();
    if (extension.empty()) return {};
    return "hint" + extension.string();
}

// Decodes the regular file at `path` (only a regular file: a pipe named as a clip would
// otherwise hold the caller forever), its extension the hint.
Result<Decoded> decode_file(const std::filesystem::path& path, std::optional<double> max_seconds, bool keep_samples) {
    auto file = platform::open_regular_file(path);
    if (!file) return std::unexpected(std::move(file.error()));
    ByteSource source = ByteSource::from_file(std::move(*file));
    return decode(source, hint_url_for(path), max_seconds, keep_samples);
}

}  // namespace

Result<DecodedAudio> load_audio(const std::filesystem::path& path, std::optional<double> max_seconds) {
    auto decoded = decode_file(path, max_seconds, true);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return std::move(decoded->audio);
}

Result<DecodedAudio> load_audio(std::span<const std::uint8_t> bytes, std::optional<double> max_seconds) {
    ByteSource source = ByteSource::from_bytes(bytes);
    auto decoded = decode(source, "", max_seconds, true);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return std::move(decoded->audio);
}

Result<AudioLength> measure_audio(const std::filesystem::path& path) {
    auto decoded = decode_file(path, std::nullopt, false);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return std::move(decoded->length);
}

}  // namespace tessalin
