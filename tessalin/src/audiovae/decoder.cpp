/*
 * Builds and runs the audio VAE's causal decoder. A first convolution widens latent channels to
 * decoder_dim, then one up-sampling block per decoder rate halves the channels, and a Snake and a
 * 7-tap convolution bring them to one output channel. When sr_bin_boundaries is configured, each
 * block gets a conditioning layer whose per-channel scale and bias enter the block's first Snake.
 * forward takes the time-major pass when TimeMajorDecoder::applies accepts the input and otherwise
 * walks the registered modules in plain_forward.
 */
#include "audiovae/decoder.hpp"

#include <c10/core/InferenceMode.h>
#include <torch/nn/modules/container/modulelist.h>

namespace tessalin {

DecoderFirstConv::DecoderFirstConv(const AudioVaeConfig& config, const ComputeDevice& device)
    : TreeModule("DecoderFirstConv") {
    // With depthwise, a 7-tap per-channel convolution (groups = latent_dim) is followed by a 1-tap
    // one that mixes channels up to decoder_dim; otherwise a single 7-tap convolution does both. A
    // left padding of 6 = 7 − 1 keeps each output frame from seeing later frames.
    if (config.depthwise) {
        dw = register_module("dw", std::make_shared<CausalConv1d>(Conv1dShape{.in_channels = config.latent_dim,
                                                                              .out_channels = config.latent_dim,
                                                                              .kernel_size = 7,
                                                                              .groups = config.latent_dim},
                                                                  6, device));
        pw = register_module("pw", std::make_shared<CausalConv1d>(
                                       Conv1dShape{.in_channels = config.latent_dim,
                                                   .out_channels = config.decoder_dim,
                                                   .kernel_size = 1},
                                       0, device));
    } else {
        pw = register_module("pw", std::make_shared<CausalConv1d>(
                                       Conv1dShape{.in_channels = config.latent_dim,
                                                   .out_channels = config.decoder_dim,
                                                   .kernel_size = 7},
                                       6, device));
    }
}

torch::Tensor DecoderFirstConv::forward(const torch::Tensor& latents) const {
    c10::InferenceMode inference;
    return pw->forward(dw ? dw->forward(latents) : latents);
}

CausalDecoderBlock::CausalDecoderBlock(std::uint64_t in_dim_, std::uint64_t out_dim, std::uint64_t rate,
                                       std::uint64_t groups, bool with_noise, const ComputeDevice& device)
    : TreeModule("CausalDecoderBlock"), in_dim(in_dim_) {
    snake = register_module("snake", std::make_shared<Snake1d>(in_dim, device));
    // Kernel 2·rate, stride rate, trimmed by causal_stride_padding(rate), which equals rate: rate
    // 4 over L frames gives (L − 1)·4 + 8 = 4L + 4 frames, trimmed to 4L.
    up = register_module("up", std::make_shared<CausalTransposeConv1d>(in_dim, out_dim, 2 * rate, rate,
                                                                       causal_stride_padding(rate), device));
    if (with_noise) noise = register_module("noise", std::make_shared<NoiseBlock>(out_dim, device));
    res1 = register_module("res1", std::make_shared<CausalResidualUnit>(out_dim, 1, groups, device));
    res2 = register_module("res2", std::make_shared<CausalResidualUnit>(out_dim, 3, groups, device));
    res3 = register_module("res3", std::make_shared<CausalResidualUnit>(out_dim, 9, groups, device));
}

torch::Tensor CausalDecoderBlock::forward(const torch::Tensor& x) const {
    return forward(x, ChannelAffine{});
}

torch::Tensor CausalDecoderBlock::forward(const torch::Tensor& x, const ChannelAffine& condition) const {
    c10::InferenceMode inference;
    torch::Tensor h = up->forward(snake->forward(x, condition, 0));
    if (noise) h = noise->forward(h);
    h = res1->forward(h);
    h = res2->forward(h);
    return res3->forward(h);
}

CausalDecoder::CausalDecoder(const AudioVaeConfig& config, const ComputeDevice& device,
                             std::shared_ptr<ActivationBuffers> buffers)
    : TreeModule("CausalDecoder"), time_major_(std::make_shared<TimeMajorDecoder>(std::move(buffers))) {
    first = register_module("first", std::make_shared<DecoderFirstConv>(config, device));
    blocks = register_module("blocks", torch::nn::ModuleList());
    // channels follows the last block's output width so snake_out and last match it; with no rates
    // it stays decoder_dim.
    std::uint64_t channels = config.decoder_dim;
    for (std::size_t i = 0; i < config.decoder_rates.size(); ++i) {
        // Block i maps decoder_dim >> i channels to half that, e.g. decoder_dim 1024 with three
        // rates runs 1024 → 512 → 256 → 128.
        const std::uint64_t in = config.decoder_dim >> i;
        const std::uint64_t out = config.decoder_dim >> (i + 1);
        const std::uint64_t groups = config.depthwise ? out : 1;
        auto block = std::make_shared<CausalDecoderBlock>(in, out, config.decoder_rates[i], groups,
                                                          config.use_noise_block, device);
        blocks->push_back(block);
        // The ModuleList holds the blocks for registration; typed_blocks_ holds the same blocks
        // with their concrete type for direct calls.
        typed_blocks_.push_back(std::move(block));
        channels = out;
    }
    snake_out = register_module("snake_out", std::make_shared<Snake1d>(channels, device));
    last = register_module("last", std::make_shared<CausalConv1d>(
                                       Conv1dShape{.in_channels = channels, .out_channels = 1, .kernel_size = 7}, 6,
                                       device));
    sr_cond_layers = register_module("sr_cond_layers", torch::nn::ModuleList());
    // One slot per block whether or not conditioning exists, so sr_cond_layer(i) and plain_forward
    // can index every block; slots stay null without boundaries.
    sr_cond_slots_.resize(typed_blocks_.size());
    if (config.sr_bin_boundaries) {
        // n boundaries split rates into n + 1 bins (sample_rate_bin gives 0..n), one table row
        // each; the width is the block's in_dim because the layer scales the block's input.
        const std::uint64_t rows = config.sr_bin_boundaries->size() + 1;
        for (std::size_t i = 0; i < typed_blocks_.size(); ++i) {
            auto layer = std::make_shared<SampleRateConditionLayer>(rows, typed_blocks_[i]->in_dim,
                                                                    config.cond_type, device);
            sr_cond_layers->push_back(layer);
            sr_cond_slots_[i] = std::move(layer);
        }
    }
}

torch::Tensor CausalDecoder::forward(const torch::Tensor& latents, const torch::Tensor& bin) const {
    c10::InferenceMode inference;
    if (TimeMajorDecoder::applies(*this, latents)) return time_major_->forward(*this, latents, bin);
    return plain_forward(latents, bin);
}

torch::Tensor CausalDecoder::plain_forward(const torch::Tensor& latents, const torch::Tensor& bin) const {
    c10::InferenceMode inference;
    torch::Tensor x = first->forward(latents);
    for (std::size_t i = 0; i < typed_blocks_.size(); ++i) {
        // The conditioning scales and shifts the block's input, before its Snake.
        ChannelAffine affine;
        // Only a block with a layer, given a defined bin, is conditioned; otherwise the affine
        // stays empty and the Snake applies neither scale nor bias.
        if (const SampleRateConditionLayer* condition = sr_cond_slots_[i].get(); condition && bin.defined()) {
            affine = condition->rows(bin);
        }
        x = typed_blocks_[i]->forward(x, affine);
    }
    // snake_out writes last->left_pad zero frames ahead of its output, so forward_padded convolves
    // it without another padding copy.
    return last->forward_padded(snake_out->forward(x, ChannelAffine{}, last->left_pad));
}

}  // namespace tessalin
