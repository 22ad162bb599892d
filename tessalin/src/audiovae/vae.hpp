#pragma once

// The audio VAE: causal encoder and decoder, with the effective configuration they were built from.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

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

    std::shared_ptr<CausalEncoder> encoder;
    std::shared_ptr<CausalDecoder> decoder;
    std::optional<std::vector<std::int32_t>> sr_bin_boundaries;  // copy read by the decoder's conditioning
    std::int32_t out_sample_rate;  // the rate of the decoded samples
    AudioVaeConfig config;  // the effective configuration
};

}  // namespace tessalin
