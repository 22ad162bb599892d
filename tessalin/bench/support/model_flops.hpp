#pragma once

// The multiply-add work of the audio VAE's passes, counted from its configuration (two FLOPs per
// multiply-add): the compute floors of the benchmarks, each divided by the f32 product rate
// measured in the same run.

#include <cstdint>

#include "config/config.hpp"

namespace tessalin::bench {

// The decoder's convolutions over `frames` latent frames.
double audio_vae_decode_flops(const AudioVaeConfig& config, std::int64_t frames);

// The encoder's convolutions over `samples` samples at its sample rate (a multiple of the hop).
double audio_vae_encode_flops(const AudioVaeConfig& config, std::int64_t samples);

}  // namespace tessalin::bench
