#include "audio/audio_tally.hpp"

#include <algorithm>

namespace tessalin {

namespace {

// PCM codecs (A-law and mu-law among them, which are not lossless) store samples one by one,
// in packets of any size: they have no codec frames, and so no priming or padding.
bool is_pcm(AVCodecID codec) { return codec >= AV_CODEC_ID_PCM_S16LE && codec < AV_CODEC_ID_ADPCM_IMA_QT; }

// ADPCM codecs start decoding with their first sample (no priming), but fill their last block.
bool is_adpcm(AVCodecID codec) { return codec >= AV_CODEC_ID_ADPCM_IMA_QT && codec < AV_CODEC_ID_AMR_NB; }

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

}  // namespace

Credit credit_for(const AVCodecParameters& parameters, bool lossless) {
    const double cap = kPrimingAllowanceSeconds;
    if (is_adpcm(parameters.codec_id)) {
        // The function only reads the parameters.
        const int block = parameters.block_align > 0 && parameters.sample_rate > 0
                              ? av_get_audio_frame_duration2(const_cast<AVCodecParameters*>(&parameters),
                                                             parameters.block_align)
                              : 0;
        const double padding = block > 0 ? static_cast<double>(block - 1) / parameters.sample_rate : cap;
        return {.last_frame = true, .cap_seconds = std::min(cap, padding)};
    }
    if (lossless || is_pcm(parameters.codec_id)) return {};
    return {.stated = true, .first_frame = true, .last_frame = true, .cap_seconds = cap};
}

void Duration::add(std::uint64_t samples, std::uint32_t rate) {
    if (rate != rate_) {
        rates_differ_ = rates_differ_ || rate_ != 0;
        closed_runs_ = seconds();
        rate_ = rate;
        samples_ = 0;
    }
    samples_ += samples;
}

std::optional<std::uint32_t> Duration::single_rate() const {
    if (rate_ == 0 || rates_differ_) return std::nullopt;
    return rate_;
}

double Duration::seconds() const {
    return rate_ == 0 ? closed_runs_ : closed_runs_ + static_cast<double>(samples_) / rate_;
}

void AudioTally::add(const AVFrame& frame, std::uint32_t rate) {
    if (frame.nb_samples <= 0 || rate == 0) return;
    const auto samples = static_cast<std::uint64_t>(frame.nb_samples);
    const auto seconds = [rate](std::uint64_t count) { return static_cast<double>(count) / rate; };
    decoded_.add(samples, rate);
    decoded_samples_ += samples;
    std::uint64_t audio = samples;
    if (credit_.stated) {
        if (frame.flags & AV_FRAME_FLAG_DISCARD) {
            pending_skip_ -= std::min(pending_skip_, samples);
            stated_ += seconds(samples);
            return;
        }
        const FrameTrim trim = stated_trim(frame);
        if (trim.skip > 0) {
            pending_skip_ = trim.skip;
            start_stated_ = true;
        }
        const std::uint64_t skipped = std::min(pending_skip_, samples);
        pending_skip_ -= skipped;
        skipped_ += seconds(skipped);
        audio -= skipped;
        if (trim.discard > 0 && trim.discard <= audio) {
            audio -= trim.discard;
            end_stated_ = true;
        }
        stated_ += seconds(samples - audio);
    }
    if (frames_ == 0) first_frame_ = seconds(audio);
    last_frame_ = seconds(audio);
    ++frames_;
}

double AudioTally::credited_priming_seconds() const { return std::min(skipped_, credit_.cap_seconds); }

double AudioTally::audio_seconds() const {
    const double decoded = decoded_.seconds();
    return decoded - std::min({credit_seconds(), credit_.cap_seconds, decoded});
}

double AudioTally::credit_seconds() const {
    const bool first = credit_.first_frame && !start_stated_ && frames_ > 0;
    double credit = stated_ + (first ? first_frame_ : 0);
    if (credit_.last_frame && !end_stated_ && frames_ > (first ? 1u : 0u)) credit += last_frame_;
    return credit;
}

}  // namespace tessalin
