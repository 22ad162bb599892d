/*
 * Checks an audio-VAE configuration before anything is built, then builds the VAE and runs its two
 * entry points. check_audio_vae_config first checks the sample rates. It then walks the encoder's
 * blocks, doubling the channel count at each one, and the decoder's blocks, halving from
 * decoder_dim. Along the way every convolution's groups and weight shape are checked through
 * check_tensor_size. create runs that check before the constructor, so the modules are built only
 * from a checked configuration. decode and encode move their input to the parameters' device and
 * element type, run under inference mode, and decode reads the samples back to the host and
 * rejects non-finite ones.
 */
#include "audiovae/vae.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <c10/core/InferenceMode.h>
#include <fmt/format.h>
#include <torch/types.h>

#include "error/guard.hpp"
#include "minicpm4/size_check.hpp"

namespace tessalin {

namespace {

// Decoder block b uses decoder_dim >> b and >> (b + 1). Fewer than 64 blocks keeps the largest
// shift at 63, within the width of a 64-bit value.
constexpr std::size_t kMaxDecoderBlocks = 64;

// A convolution weight is [out, in / groups, kernel]. groups == 0 is rejected first because the
// division below would otherwise be by zero. Example: a depthwise unit over 128 channels with
// groups 128 and kernel 7 gives [128, 1, 7].
Result<void> check_conv(const std::string& where, std::uint64_t in, std::uint64_t out, std::uint64_t kernel,
                        std::uint64_t groups) {
    if (groups == 0 || in % groups != 0 || out % groups != 0) {
        return std::unexpected(VoxCpmError::invalid_config(
            fmt::format("{}: convolution groups ({}) must be at least 1 and divide both channel counts ({} -> {})",
                        where, groups, in, out)));
    }
    return check_tensor_size({out, in / groups, kernel}, where);
}

// A residual unit is a kernel-7 convolution using the unit's groups, followed by a point-wise
// kernel-1 convolution with groups 1.
Result<void> check_residual_unit(const std::string& where, std::uint64_t channels, std::uint64_t groups) {
    if (auto ok = check_conv(where + ".conv1", channels, channels, 7, groups); !ok) return ok;
    return check_conv(where + ".conv2", channels, channels, 1, 1);
}

// The product rate * 2 is the kernel length of the block's down or up convolution. It is computed
// only to detect overflow, and its value is dropped.
Result<void> check_rate(const std::string& list, std::size_t index, std::uint64_t rate) {
    if (rate == 0) {
        return std::unexpected(
            VoxCpmError::invalid_config(fmt::format("audio_vae_config: {}[{}] must be at least 1", list, index)));
    }
    auto kernel = checked_mul(rate, 2, fmt::format("audio_vae_config: the kernel of {}[{}]", list, index));
    if (!kernel) return std::unexpected(kernel.error());
    return {};
}

// The first convolution maps 1 channel to encoder_dim. With the defaults (128 and four rates), the
// channels double 128 → 256 → 512 → 1024 → 2048, and 2048 channels reach fc_mu and fc_logvar.
Result<void> check_encoder(const AudioVaeConfig& config) {
    if (auto ok = check_conv("audio_vae.encoder.first", 1, config.encoder_dim, 7, 1); !ok) return ok;
    std::uint64_t channels = config.encoder_dim;
    for (std::size_t b = 0; b < config.encoder_rates.size(); ++b) {
        const std::uint64_t rate = config.encoder_rates[b];
        const std::string where = fmt::format("audio_vae.encoder.blocks.{}", b);
        if (auto ok = check_rate("encoder_rates", b, rate); !ok) return ok;
        const std::uint64_t groups = config.depthwise ? channels : 1;
        for (const char* unit : {".res1", ".res2", ".res3"}) {
            if (auto ok = check_residual_unit(where + unit, channels, groups); !ok) return ok;
        }
        auto doubled = checked_mul(channels, 2, fmt::format("audio_vae_config: the channel count of encoder block {}", b));
        if (!doubled) return std::unexpected(doubled.error());
        // Here 2 * rate cannot overflow, because check_rate has already checked that product.
        if (auto ok = check_conv(where + ".down", channels, *doubled, 2 * rate, 1); !ok) return ok;
        channels = *doubled;
    }
    if (auto ok = check_conv("audio_vae.encoder.fc_mu", channels, config.latent_dim, 3, 1); !ok) return ok;
    return check_conv("audio_vae.encoder.fc_logvar", channels, config.latent_dim, 3, 1);
}

Result<void> check_decoder(const AudioVaeConfig& config) {
    if (config.decoder_rates.size() >= kMaxDecoderBlocks) {
        return std::unexpected(
            VoxCpmError::invalid_config("audio_vae_config: decoder_rates must have fewer than 64 entries"));
    }
    // When depthwise, the first stage is a depthwise kernel-7 convolution over latent_dim followed
    // by a kernel-1 projection. Otherwise it is a single kernel-7 convolution to decoder_dim.
    if (config.depthwise) {
        if (auto ok = check_conv("audio_vae.decoder.first.dw", config.latent_dim, config.latent_dim, 7,
                                 config.latent_dim);
            !ok) {
            return ok;
        }
    }
    if (auto ok = check_conv("audio_vae.decoder.first.pw", config.latent_dim, config.decoder_dim,
                             config.depthwise ? 1 : 7, 1);
        !ok) {
        return ok;
    }
    std::uint64_t channels = config.decoder_dim;
    for (std::size_t b = 0; b < config.decoder_rates.size(); ++b) {
        const std::uint64_t rate = config.decoder_rates[b];
        const std::string where = fmt::format("audio_vae.decoder.blocks.{}", b);
        // With the defaults (2048 and six rates), block 0 maps 2048 → 1024 and block 5 maps 64 →
        // 32.
        const std::uint64_t in = config.decoder_dim >> b;
        const std::uint64_t out = config.decoder_dim >> (b + 1);
        if (auto ok = check_rate("decoder_rates", b, rate); !ok) return ok;
        // The up weight's shape is checked directly as [in, out, 2 * rate], with the input count
        // first, instead of through check_conv.
        if (auto ok = check_tensor_size({in, out, 2 * rate}, where + ".up"); !ok) return ok;
        if (config.use_noise_block) {
            if (auto ok = check_conv(where + ".noise.linear", out, out, 1, 1); !ok) return ok;
        }
        const std::uint64_t groups = config.depthwise ? out : 1;
        for (const char* unit : {".res1", ".res2", ".res3"}) {
            if (auto ok = check_residual_unit(where + unit, out, groups); !ok) return ok;
        }
        channels = out;
    }
    if (auto ok = check_conv("audio_vae.decoder.last", channels, 1, 7, 1); !ok) return ok;

    // The conditioning table has one row per bin, which is one more than the number of boundaries.
    // The three default boundaries give 4 rows of decoder_dim. It is checked only when there is at
    // least one decoder block.
    if (config.sr_bin_boundaries && !config.decoder_rates.empty()) {
        if (auto ok = SampleRateConditionLayer::check_cond_type(config.cond_type); !ok) return ok;
        const std::uint64_t rows = config.sr_bin_boundaries->size() + 1;
        if (auto ok = check_tensor_size({rows, config.decoder_dim}, "audio_vae.decoder.sr_cond_layers"); !ok) return ok;
    }
    return {};
}

}  // namespace

Result<void> check_audio_vae_config(const AudioVaeConfig& config) {
    // Conditioning audio is resampled to a 32-bit rate; generated audio is written at a rate
    // the decoder holds as a 32-bit signed integer, and a WAV file cannot hold a rate of 0.
    if (config.sample_rate > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(VoxCpmError::invalid_config(
            fmt::format("audio_vae_config: sample_rate ({}) must fit 32 bits", config.sample_rate)));
    if (config.out_sample_rate == 0)
        return std::unexpected(VoxCpmError::invalid_config("audio_vae_config: out_sample_rate must be at least 1"));
    if (config.out_sample_rate > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        return std::unexpected(VoxCpmError::invalid_config(fmt::format(
            "audio_vae_config: out_sample_rate ({}) must fit a 32-bit signed integer", config.out_sample_rate)));
    // The encoder is checked before the decoder, and the first failure found is the one returned.
    if (auto ok = check_encoder(config); !ok) return ok;
    return check_decoder(config);
}

// guard_library_call turns a tensor-library exception raised while the modules are built into an
// error result.
Result<std::shared_ptr<AudioVae>> AudioVae::create(AudioVaeConfig config, const ComputeDevice& device) {
    if (auto ok = check_audio_vae_config(config); !ok) return std::unexpected(ok.error());
    return guard_library_call("building the audio VAE", [&]() -> Result<std::shared_ptr<AudioVae>> {
        return std::make_shared<AudioVae>(std::move(config), device);
    });
}

// The members are initialised in their declaration order, so sr_bin_boundaries and out_sample_rate
// are copied from config_ before config_ is moved into config. The int32 cast keeps the value when
// the VAE is built through create, which limits out_sample_rate to the int32 range.
AudioVae::AudioVae(AudioVaeConfig config_, const ComputeDevice& device)
    : TreeModule("AudioVae"),
      sr_bin_boundaries(config_.sr_bin_boundaries),
      out_sample_rate(static_cast<std::int32_t>(config_.out_sample_rate)),
      config(std::move(config_)) {
    // The encoder runs on a clip before a generation and the decoder after it: one set of
    // activation buffers serves both.
    const auto buffers = std::make_shared<ActivationBuffers>();
    encoder = register_module("encoder", std::make_shared<CausalEncoder>(config, device, buffers));
    decoder = register_module("decoder", std::make_shared<CausalDecoder>(config, device, buffers));
}

Result<std::vector<float>> AudioVae::decode(torch::Tensor latents) const {
    return guard_library_call("decoding audio latents", [&]() -> Result<std::vector<float>> {
        c10::InferenceMode inference;
        // The decoder's last convolution weight sets the device and element type for the whole
        // chain.
        const torch::Tensor& reference = decoder->last->conv->weight;
        latents = latents.to(reference.device(), reference.scalar_type());
        // Zero latent frames return an empty sample list without running the decoder.
        if (latents.size(2) == 0) return std::vector<float>{};

        torch::Tensor bin;
        if (sr_bin_boundaries) {
            // The bin is chosen for out_sample_rate and passed as a one-element long tensor on the
            // latents' device. Without boundaries, bin stays undefined.
            const std::int64_t row = sample_rate_bin(*sr_bin_boundaries, out_sample_rate);
            bin = torch::tensor({row}, torch::TensorOptions().dtype(torch::kLong)).to(latents.device());
        }
        // tanh bounds the samples to [-1, 1]. The two squeezes drop the size-1 channel and batch
        // dimensions, leaving a single vector of samples.
        const torch::Tensor waveform = decoder->forward(latents, bin).tanh_().squeeze(1).squeeze(0);

        const torch::Tensor host = waveform.to(torch::kCPU, torch::kFloat32).contiguous();
        // This check protects the data_ptr<float> read below.
        if (host.scalar_type() != torch::kFloat32) return std::unexpected(VoxCpmError::other("unexpected VAE output dtype"));
        const float* data = host.data_ptr<float>();
        std::vector<float> samples(data, data + host.numel());
        // Every sample is checked for being finite, so a single NaN or infinity fails the whole
        // decode.
        if (!std::ranges::all_of(samples, [](float v) { return std::isfinite(v); })) {
            return std::unexpected(VoxCpmError::other(
                "the audio decoder produced non-finite samples; the checkpoint may be damaged"));
        }
        return samples;
    });
}

torch::Tensor AudioVae::encode(const torch::Tensor& x) const {
    c10::InferenceMode inference;
    // The encoder's first convolution weight gives the device and element type that the waveform
    // is converted to.
    const torch::Tensor& reference = encoder->first->conv->weight;
    torch::Tensor waveform = x.to(reference.device(), reference.scalar_type());
    const std::int64_t hop = dim(encoder_hop());
    // With the default rates the hop is 2 * 5 * 8 * 8 = 640. For T = 1000 the remainder is 360, so
    // 280 zeros are appended, giving 1280 samples and 2 latent frames.
    const std::int64_t remainder = waveform.size(2) % hop;
    if (remainder != 0) waveform = torch::constant_pad_nd(waveform, {0, hop - remainder});
    return encoder->forward(waveform);
}

std::uint64_t AudioVae::encoder_hop() const {
    std::uint64_t hop = 1;
    // Empty encoder_rates give a hop of 1.
    for (std::uint64_t rate : config.encoder_rates) hop *= rate;
    return hop;
}

}  // namespace tessalin
