/*
 * Builds and runs the audio VAE's causal encoder. A 7-tap convolution lifts the one-channel
 * waveform to encoder_dim, each block per encoder rate doubles the channels and divides the length
 * by its rate, and fc_mu's 3-tap convolution maps to latent_dim. forward takes the time-major pass
 * when TimeMajorEncoder::applies accepts the input and plain_forward otherwise; only the mean is
 * returned, and fc_logvar is built but not run.
 */
#include "audiovae/encoder.hpp"

#include <c10/core/InferenceMode.h>
#include <torch/nn/modules/container/modulelist.h>

namespace tessalin {

CausalEncoderBlock::CausalEncoderBlock(std::uint64_t channels, std::uint64_t rate, std::uint64_t groups,
                                       const ComputeDevice& device)
    : TreeModule("CausalEncoderBlock") {
    res1 = register_module("res1", std::make_shared<CausalResidualUnit>(channels, 1, groups, device));
    res2 = register_module("res2", std::make_shared<CausalResidualUnit>(channels, 3, groups, device));
    res3 = register_module("res3", std::make_shared<CausalResidualUnit>(channels, 9, groups, device));
    snake = register_module("snake", std::make_shared<Snake1d>(channels, device));
    // Kernel 2·rate, stride rate, left padding causal_stride_padding(rate), which equals rate:
    // rate 2 over 8 frames pads to 10 and yields (10 − 4)/2 + 1 = 4 frames.
    down = register_module(
        "down", std::make_shared<CausalConv1d>(Conv1dShape{.in_channels = channels,
                                                           .out_channels = 2 * channels,
                                                           .kernel_size = 2 * rate,
                                                           .stride = rate},
                                               causal_stride_padding(rate), device));
}

torch::Tensor CausalEncoderBlock::forward(const torch::Tensor& x) const {
    c10::InferenceMode inference;
    torch::Tensor h = res1->forward(x);
    h = res2->forward(h);
    h = res3->forward(h);
    // Residual units keep length and width; only down changes them.
    return down->forward(snake->forward(h));
}

CausalEncoder::CausalEncoder(const AudioVaeConfig& config, const ComputeDevice& device,
                             std::shared_ptr<ActivationBuffers> buffers)
    : TreeModule("CausalEncoder"), time_major_(std::make_shared<TimeMajorEncoder>(std::move(buffers))) {
    first = register_module(
        "first", std::make_shared<CausalConv1d>(
                     Conv1dShape{.in_channels = 1, .out_channels = config.encoder_dim, .kernel_size = 7}, 6, device));
    blocks = register_module("blocks", torch::nn::ModuleList());
    // Doubles once per block: encoder_dim 64 with four rates ends at 1024 channels, the input
    // width of fc_mu and fc_logvar.
    std::uint64_t channels = config.encoder_dim;
    for (std::uint64_t rate : config.encoder_rates) {
        // With depthwise, each residual unit's dilated convolution runs per channel.
        const std::uint64_t groups = config.depthwise ? channels : 1;
        auto block = std::make_shared<CausalEncoderBlock>(channels, rate, groups, device);
        blocks->push_back(block);
        typed_blocks_.push_back(std::move(block));
        channels *= 2;
    }
    const Conv1dShape latent{.in_channels = channels, .out_channels = config.latent_dim, .kernel_size = 3};
    // Kernel 3 with left padding 2 keeps the latent heads causal and the frame count unchanged.
    fc_mu = register_module("fc_mu", std::make_shared<CausalConv1d>(latent, 2, device));
    fc_logvar = register_module("fc_logvar", std::make_shared<CausalConv1d>(latent, 2, device));
}

torch::Tensor CausalEncoder::forward(const torch::Tensor& x) const {
    c10::InferenceMode inference;
    if (TimeMajorEncoder::applies(*this, x)) return time_major_->forward(*this, x);
    return plain_forward(x);
}

torch::Tensor CausalEncoder::plain_forward(const torch::Tensor& x) const {
    c10::InferenceMode inference;
    torch::Tensor h = first->forward(x);
    for (const auto& block : typed_blocks_) h = block->forward(h);
    return fc_mu->forward(h);
}

}  // namespace tessalin
