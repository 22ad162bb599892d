#pragma once

// The audio VAE: causal encoder and decoder, with the effective configuration they were built from.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <torch/types.h>

#include "audiovae/decoder.hpp"
#include "audiovae/encoder.hpp"
#include "config/config.hpp"
#include "error/voxcpm_error.hpp"
#include "minicpm4/tree_module.hpp"
#include "tensor/compute_device.hpp"

namespace tessalin {

// Checks that an audio-VAE configuration can be built: sample rates that fit 32 bits,
// convolution groups, rates of at least 1, fewer than 64 decoder rates, the conditioning type,
// and sizes that fit 64 bits.
Result<void> check_audio_vae_config(const AudioVaeConfig& config);

class AudioVae : public TreeModule {
public:
    // Builds the VAE from the effective configuration (audio_vae_config or its defaults).
    static Result<std::shared_ptr<AudioVae>> create(AudioVaeConfig config, const ComputeDevice& device);

    // Use `create`.
    AudioVae(AudioVaeConfig config, const ComputeDevice& device);

    // Latent frames of one sequence [1, D, T] -> T * product(decoder_rates) samples at
    // out_sample_rate, within [-1, 1]. The whole chain runs on the parameters' device in their
    // element type (the latents are converted to it); the samples are read back once, as f32.
    // Errors: Other "unexpected VAE output dtype" when the samples cannot be read as f32; Other
    // when any sample is not finite (a damaged checkpoint); Other for a failing tensor operation.
    Result<std::vector<float>> decode(torch::Tensor latents) const;

    // Waveform [B, 1, T] -> latent mean [B, latent_dim, ceil(T / h)], h = product(encoder_rates):
    // zeros are appended up to a multiple of h, then the encoder runs (fc_logvar is not used).
    // The waveform is converted to the parameters' device and element type, and so is the
    // result. T must be at least 1. Throws c10::Error when a tensor operation fails.
    torch::Tensor encode(const torch::Tensor& x) const;

    // Samples per latent frame on the way in: the product of encoder_rates.
    std::uint64_t encoder_hop() const;

    std::shared_ptr<CausalEncoder> encoder;
    std::shared_ptr<CausalDecoder> decoder;
    std::optional<std::vector<std::int32_t>> sr_bin_boundaries;  // copy read by the decoder's conditioning
    std::int32_t out_sample_rate;  // the rate of the decoded samples and of its conditioning bin
    AudioVaeConfig config;  // the effective configuration
};

}  // namespace tessalin
