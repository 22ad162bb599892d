#pragma once

#include <cstdint>
#include <optional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace tessalin {

// The most that the priming and padding of a lossy codec take away from a clip's length, all
// together: Opus's largest pre-skip is 1.37 s, an MP3 encoder's tag at 8 kHz states about 1 s. It
// is also how far the decoder may go past a limit on a clip's length.
inline constexpr double kPrimingAllowanceSeconds = 2.0;

// Whether `seconds` run past `limit`. Seconds summed over runs at different rates carry the
// rounding of each run's; within a nanosecond (a sample is 2.6 µs even at 384 kHz) a length is
// taken to be at the limit.
inline bool runs_past(double seconds, double limit) { return seconds > limit + 1e-9; }

// What the tally may take away from the decoded audio as the codec's priming and padding.
struct Credit {
    bool stated = false;       // what the file states: skip data, frames marked for discarding
    bool first_frame = false;  // the first frame, where the file states no start
    bool last_frame = false;   // the last frame, where it states no end
    double cap_seconds = 0;    // all of it together
};

// Lossy codecs: what the file states, else one frame at each end. ADPCM: the padding of the last
// block, at most a block less one sample (the file's skip data means nothing to it). PCM and
// lossless codecs: none.
Credit credit_for(const AVCodecParameters& parameters, bool lossless);

// Seconds held by samples that may come at different rates: each run at one rate is counted in
// samples, so that audio at one rate measures exactly (samples / rate).
class Duration {
public:
    void add(std::uint64_t samples, std::uint32_t rate);
    double seconds() const;
    // The rate of every sample so far, where there is one.
    std::optional<std::uint32_t> single_rate() const;

private:
    double closed_runs_ = 0;
    std::uint32_t rate_ = 0;
    std::uint64_t samples_ = 0;
    bool rates_differ_ = false;
};

// The length of a track's audio, followed frame by frame, each at its own rate: the decoded
// samples less the codec's priming and padding, as far as `Credit` allows. Where the file states
// them they are taken as the decoder would trim them: a skip at the start may run over several
// frames, a discard at a frame's end counts when it fits the frame, and a frame marked for
// discarding is left out whole. The decoder attaches skip data to every frame, zeros included, so
// only a nonzero count says that the file states an end. Where the file states nothing at an end,
// the samples of one frame there (the first frame at the start, the last one at the end) are taken
// as priming or padding.
class AudioTally {
public:
    explicit AudioTally(Credit credit) : credit_(credit) {}

    // One decoded frame, whose samples come at `rate`.
    void add(const AVFrame& frame, std::uint32_t rate);

    // Every sample decoded, priming and padding included.
    std::uint64_t decoded_samples() const { return decoded_samples_; }
    double decoded_seconds() const { return decoded_.seconds(); }
    // The rate every frame so far came at, where they all came at one.
    std::optional<std::uint32_t> single_rate() const { return decoded_.single_rate(); }

    // The priming skipped as the file states it, which a container's duration counts as well.
    double credited_priming_seconds() const;

    // The audio's length if the stream ended after the frames added so far. Frames still to come
    // never make it shorter: each adds its samples to what was decoded and at most as many to the
    // credit (the allowance for the end only moves on to a later frame, or goes once the file
    // states the end). With the credit capped, the length passes a limit once the decoded audio
    // passes it by the cap.
    double audio_seconds() const;

private:
    double credit_seconds() const;

    Credit credit_;
    Duration decoded_;
    std::uint64_t decoded_samples_ = 0;
    double stated_ = 0;  // seconds the file states as priming and padding
    double skipped_ = 0;
    std::uint64_t pending_skip_ = 0;  // samples
    bool start_stated_ = false;
    bool end_stated_ = false;
    std::uint64_t frames_ = 0;  // frames holding samples, but not marked for discarding
    double first_frame_ = 0;
    double last_frame_ = 0;
};

}  // namespace tessalin
