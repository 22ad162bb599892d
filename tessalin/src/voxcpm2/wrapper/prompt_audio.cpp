#include <algorithm>
#include <charconv>
#include <cmath>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <torch/types.h>

#include "audio/load_audio.hpp"
#include "audio/resample.hpp"
#include "error/guard.hpp"
#include "tensor/cpu_compute_scope.hpp"
#include "voxcpm2/model/voxcpm2_model.hpp"
#include "voxcpm2/wrapper/voxcpm2_wrapper.hpp"

namespace tessalin {

namespace {

// `seconds` (over `limit`) with one decimal, or with as many more as it takes for the number shown
// to be over the limit too: 60 s and 882 samples at 44.1 kHz is "60.02", never "60.0". A lower
// bound is cut off rather than rounded, so that the number shown stays one; a millionth of the last
// digit shown is added first, so that the rounding of a sum of seconds (60.1 held as
// 60.09999999999999) does not cut off a digit. A refused length runs past the limit by more than
// a nanosecond, so ten decimals always show it.
std::string shown_over(double seconds, double limit, bool lower_bound) {
    constexpr int kMostDecimals = 10;
    std::string text;
    for (int decimals = 1; decimals <= kMostDecimals; ++decimals) {
        const double scale = std::pow(10.0, decimals);
        const double value = lower_bound ? std::floor(seconds * scale + 1e-6) / scale : seconds;
        text = fmt::format("{:.{}f}", value, decimals);
        double shown = 0;
        std::from_chars(text.data(), text.data() + text.size(), shown);
        if (shown > limit) break;
    }
    return text;
}

VoxCpmError too_long(const OverLimit& over, double limit) {
    const std::string shown = shown_over(over.seconds, limit, over.at_least);
    const std::string length = over.at_least ? fmt::format("longer than {} s", shown) : fmt::format("{} s long", shown);
    return VoxCpmError::other(fmt::format("the voice prompt audio is {}; at most {:.0f} s are accepted", length, limit));
}

// The answer to a clip that breaks the clip limits.
VoxCpmError refusal_error(const ClipRefusal& refusal, const ClipLimits& limits) {
    return std::visit(
        [&](const auto& reason) {
            using Reason = std::decay_t<decltype(reason)>;
            if constexpr (std::is_same_v<Reason, OverLimit>) {
                return too_long(reason, limits.max_seconds);
            } else if constexpr (std::is_same_v<Reason, RateOutOfRange>) {
                return VoxCpmError::other(fmt::format("the voice prompt audio's sample rate is {} Hz; {} to {} Hz are accepted",
                                                      reason.sample_rate, limits.min_sample_rate, limits.max_sample_rate));
            } else if constexpr (std::is_same_v<Reason, TooManyChannels>) {
                return VoxCpmError::other(fmt::format("the voice prompt audio has {} channels; at most {} are accepted",
                                                      reason.channels, limits.max_channels));
            } else {
                return VoxCpmError::other(
                    "the voice prompt audio takes too long to read; re-encode it, for instance as WAV or FLAC");
            }
        },
        refusal);
}

// NaN or infinite samples would turn the encoded voice, and so all generated speech, into NaN.
Result<void> check_finite(std::span<const float> samples) {
    if (!std::ranges::all_of(samples, [](float v) { return std::isfinite(v); }))
        return std::unexpected(
            VoxCpmError::audio_decode("the voice prompt audio holds non-finite samples (NaN or infinity)"));
    return {};
}

// Decoded audio at `rate`: each run at one rate resampled on its own, as if the parts of a clip
// joined from recordings of different rates had been given one after another.
Result<std::vector<float>> runs_at(const DecodedAudio& decoded, std::uint32_t rate) {
    std::vector<float> out;
    std::size_t start = 0;
    for (const RateRun& run : decoded.runs) {
        auto part = resample(std::span(decoded.samples).subspan(start, run.length), run.sample_rate, rate);
        if (!part) return std::unexpected(std::move(part.error()));
        if (out.empty()) out = std::move(*part);
        else out.insert(out.end(), part->begin(), part->end());
        start += run.length;
    }
    return out;
}

// Mono samples of the source at the encoder rate. A clip given as a file, or as a file's bytes,
// is the user's and is held to the clip limits: refused past the limit on the length of its audio,
// not counting its codec's priming and padding, whatever its rate (decoding stops soon after the
// limit, so the length may be known only as a lower bound), at a rate or in channels no recording
// uses, or when reading it costs more than any real clip; samples the pipeline made itself are
// taken whole.
Result<std::vector<float>> samples_at(const AudioSource& source, std::uint32_t rate) {
    return std::visit(
        [&](const auto& value) -> Result<std::vector<float>> {
            using Source = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Source, AudioSource::Samples>) {
                if (auto finite = check_finite(value.samples); !finite) return std::unexpected(std::move(finite.error()));
                return resample(value.samples, value.rate, rate);
            } else {
                const ClipLimits limits{.max_seconds = VoxCpm2Wrapper::max_prompt_seconds};
                auto decoded = [&] {
                    if constexpr (std::is_same_v<Source, AudioSource::File>) return load_audio(value.path, limits);
                    else return load_audio(std::span<const std::uint8_t>(value.bytes), limits);
                }();
                if (!decoded) return std::unexpected(std::move(decoded.error()));
                if (decoded->refusal) return std::unexpected(refusal_error(*decoded->refusal, limits));
                if (auto finite = check_finite(decoded->samples); !finite) return std::unexpected(std::move(finite.error()));
                return runs_at(*decoded, rate);
            }
        },
        source.value);
}

}  // namespace

Result<torch::Tensor> VoxCpm2Wrapper::encode_prompt_audio(const AudioSource& source, bool front_pad) const {
    const AudioVaeConfig vae = model_->config.effective_audio_vae_config();
    const auto rate = static_cast<std::uint32_t>(vae.sample_rate);
    auto samples = samples_at(source, rate);
    if (!samples) return std::unexpected(std::move(samples.error()));
    if (samples->empty()) return std::unexpected(VoxCpmError::audio_decode("prompt audio decoded to 0 samples"));

    const std::uint64_t hop = model_->audio_vae->encoder_hop();
    const std::uint64_t patch_size = model_->config.patch_size;
    const std::uint64_t chunk = hop * patch_size;
    const std::uint64_t patches = (samples->size() + chunk - 1) / chunk;
    const std::uint64_t fill = patches * chunk - samples->size();
    if (fill > 0) samples->insert(front_pad ? samples->begin() : samples->end(), fill, 0.0f);

    return guard_library_call("encoding prompt audio", [&]() -> Result<torch::Tensor> {
        CpuComputeScope compute(compute_threads_.get());
        return backend_->encode_audio(std::move(*samples));
    });
}

}  // namespace tessalin
