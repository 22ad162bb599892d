#pragma once

// The audio VAE's causal encoder: waveform -> latent frames.

#include <cstdint>
#include <memory>

#include <torch/nn/modules/container/modulelist.h>

#include "audiovae/activation_buffers.hpp"
#include "audiovae/layers.hpp"
#include "audiovae/time_major_encoder.hpp"
#include "config/config.hpp"
#include "minicpm4/tree_module.hpp"
#include "tensor/compute_device.hpp"

namespace tessalin {

class CausalEncoderBlock : public TreeModule {
public:
    // One down-sampling block over `channels` with rate r: channels -> 2*channels.
    CausalEncoderBlock(std::uint64_t channels, std::uint64_t rate, std::uint64_t groups, const ComputeDevice& device);

    // x [B, channels, L] (L a multiple of r) -> [B, 2*channels, L/r]: res1..res3, Snake, down.
    torch::Tensor forward(const torch::Tensor& x) const;

    std::shared_ptr<CausalResidualUnit> res1;
    std::shared_ptr<CausalResidualUnit> res2;
    std::shared_ptr<CausalResidualUnit> res3;
    std::shared_ptr<Snake1d> snake;
    std::shared_ptr<CausalConv1d> down;  // kernel 2r, stride r, left_pad r
};

class CausalEncoder : public TreeModule {
public:
    // The configuration must have passed check_audio_vae_config. `buffers` hold the time-major
    // pass's activations between calls.
    CausalEncoder(const AudioVaeConfig& config, const ComputeDevice& device,
                  std::shared_ptr<ActivationBuffers> buffers = std::make_shared<ActivationBuffers>());

    // waveform [B, 1, T] (T a multiple of the product of the rates) -> latent mean
    // [B, latent_dim, T / product]; fc_logvar is not run. On the CPU in f32 and bfloat16 it runs
    // time-major (time_major_encoder.hpp); elsewhere plain_forward.
    torch::Tensor forward(const torch::Tensor& x) const;

    // The same block by block in the [B, C, T] layout of the modules' own forwards.
    torch::Tensor plain_forward(const torch::Tensor& x) const;

    CausalEncoderBlock& block(std::size_t i) const { return *typed_blocks_.at(i); }

    std::shared_ptr<CausalConv1d> first;
    torch::nn::ModuleList blocks;  // CausalEncoderBlock, one per encoder rate
    std::shared_ptr<CausalConv1d> fc_mu;
    std::shared_ptr<CausalConv1d> fc_logvar;

private:
    std::vector<std::shared_ptr<CausalEncoderBlock>> typed_blocks_;
    std::shared_ptr<TimeMajorEncoder> time_major_;
};

}  // namespace tessalin
