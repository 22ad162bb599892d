#pragma once

// The audio VAE's causal decoder: latent frames -> waveform at the output sample rate.

#include <cstdint>
#include <memory>
#include <vector>

#include <torch/nn/modules/container/modulelist.h>

#include "audiovae/layers.hpp"
#include "audiovae/activation_buffers.hpp"
#include "audiovae/time_major_decoder.hpp"
#include "config/config.hpp"
#include "minicpm4/tree_module.hpp"
#include "tensor/compute_device.hpp"

namespace tessalin {

class DecoderFirstConv : public TreeModule {
public:
    DecoderFirstConv(const AudioVaeConfig& config, const ComputeDevice& device);

    // latents [B, D, T] -> [B, decoder_dim, T].
    torch::Tensor forward(const torch::Tensor& latents) const;

    std::shared_ptr<CausalConv1d> dw;  // depthwise step; null unless `depthwise`
    std::shared_ptr<CausalConv1d> pw;
};

class CausalDecoderBlock : public TreeModule {
public:
    // One up-sampling block with rate r: in_dim -> out_dim channels.
    CausalDecoderBlock(std::uint64_t in_dim, std::uint64_t out_dim, std::uint64_t rate, std::uint64_t groups,
                       bool with_noise, const ComputeDevice& device);

    // x [B, in_dim, L] -> [B, out_dim, L*r]: Snake, up-sampling, noise when present, res1..res3.
    torch::Tensor forward(const torch::Tensor& x) const;
    // The same on x * scale + bias (the conditioning of the block's input, taken into its Snake).
    torch::Tensor forward(const torch::Tensor& x, const ChannelAffine& condition) const;

    std::shared_ptr<Snake1d> snake;
    std::shared_ptr<CausalTransposeConv1d> up;  // kernel 2r, stride r, trim r
    std::shared_ptr<NoiseBlock> noise;          // null unless use_noise_block
    std::shared_ptr<CausalResidualUnit> res1;
    std::shared_ptr<CausalResidualUnit> res2;
    std::shared_ptr<CausalResidualUnit> res3;
    std::uint64_t in_dim;  // input channels, the width of the block's conditioning tables
};

class CausalDecoder : public TreeModule {
public:
    // The configuration must have passed check_audio_vae_config. `buffers` hold the time-major
    // pass's activations between calls.
    CausalDecoder(const AudioVaeConfig& config, const ComputeDevice& device,
                  std::shared_ptr<ActivationBuffers> buffers = std::make_shared<ActivationBuffers>());

    // latents [B, D, T] -> waveform [B, 1, T * product of the rates], before the final tanh.
    // `bin` (a one-element integer tensor on the latents' device) selects the conditioning row
    // of every block that has a conditioning layer; undefined conditions no block. On the CPU in
    // f32 and bfloat16 it runs time-major (time_major_decoder.hpp); elsewhere plain_forward.
    torch::Tensor forward(const torch::Tensor& latents, const torch::Tensor& bin) const;

    // The same block by block in the [B, C, T] layout of the modules' own forwards.
    torch::Tensor plain_forward(const torch::Tensor& latents, const torch::Tensor& bin) const;

    CausalDecoderBlock& block(std::size_t i) const { return *typed_blocks_.at(i); }
    // The conditioning layer of block i, or null when the model has none.
    SampleRateConditionLayer* sr_cond_layer(std::size_t i) const { return sr_cond_slots_.at(i).get(); }

    std::shared_ptr<DecoderFirstConv> first;
    torch::nn::ModuleList blocks;  // CausalDecoderBlock, one per decoder rate
    std::shared_ptr<Snake1d> snake_out;
    std::shared_ptr<CausalConv1d> last;
    // The present SampleRateConditionLayer entries, one per block in block order when
    // sr_bin_boundaries is configured, none otherwise (see sr_cond_layer).
    torch::nn::ModuleList sr_cond_layers;

private:
    std::vector<std::shared_ptr<CausalDecoderBlock>> typed_blocks_;
    std::vector<std::shared_ptr<SampleRateConditionLayer>> sr_cond_slots_;  // one per block, null when absent
    std::shared_ptr<TimeMajorDecoder> time_major_;
};

}  // namespace tessalin
