#pragma once

// Tiny audio VAEs with random weights, and a reference forward written with the tensor
// library's plain operations (symmetric padding cut back, the transposed convolution itself)
// that the decoder and encoder are compared against.

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <torch/types.h>

#include "audiovae/vae.hpp"
#include "config/config.hpp"
#include "tensor/compute_device.hpp"

namespace tessalin::vae_test {

// Decoder 16 -> 8 -> 4 channels with rates 3 and 2 (6 samples per frame); encoder 4 -> 8 -> 16
// channels with rates 2 and 3 (hop 6); depthwise residual units; conditioning on 20/30/40 kHz.
inline AudioVaeConfig tiny_config() {
    AudioVaeConfig config;
    config.encoder_dim = 4;
    config.encoder_rates = {2, 3};
    config.latent_dim = 6;
    config.decoder_dim = 16;
    config.decoder_rates = {3, 2};
    return config;
}

// A VAE of `config` in `dtype` on the CPU, every parameter drawn from its initializer (from a
// fixed seed) and every Snake alpha spread over [0.3, 1.8] so that channels differ.
inline std::shared_ptr<AudioVae> make_vae(const AudioVaeConfig& config, c10::ScalarType dtype = torch::kFloat32) {
    torch::manual_seed(7);
    auto built = AudioVae::create(config, ComputeDevice{c10::kCPU, dtype});
    EXPECT_TRUE(built.has_value()) << built.error().message();
    if (!built) return nullptr;
    auto vae = *built;
    initialize_unloaded_parameters(*vae, [](const std::string&) { return false; });
    torch::NoGradGuard no_grad;
    for (auto& item : vae->named_parameters()) {
        if (item.key().ends_with("alpha")) item.value().uniform_(0.3, 1.8);
    }
    return vae;
}

// Copies every parameter of `from` that `to` has under the same name (converting its type).
inline void copy_parameters(const AudioVae& from, AudioVae& to) {
    torch::NoGradGuard no_grad;
    const auto source = from.named_parameters();
    for (auto& item : to.named_parameters()) {
        const torch::Tensor* found = source.find(item.key());
        ASSERT_NE(found, nullptr) << item.key();
        item.value().copy_(*found);
    }
}

inline torch::Tensor& parameter(AudioVae& vae, const std::string& name) {
    torch::Tensor* found = vae.named_parameters().find(name);
    if (found == nullptr) throw std::runtime_error("no parameter " + name);
    return *found;
}

namespace reference {

inline torch::Tensor snake(const Snake1d& s, const torch::Tensor& x) {
    const torch::Tensor a = s.alpha.to(torch::kFloat32);
    return x + torch::sin(a * x).pow(2) / (a + 1e-9);
}

// Pads both ends and keeps only the outputs whose window ends by the input's end.
inline torch::Tensor conv(const CausalConv1d& c, const torch::Tensor& x) {
    const Conv1dShape& shape = c.conv->shape;
    const auto pad = static_cast<std::int64_t>(c.left_pad);
    const auto stride = static_cast<std::int64_t>(shape.stride);
    const auto dilation = static_cast<std::int64_t>(shape.dilation);
    const auto kernel = static_cast<std::int64_t>(shape.kernel_size);
    const torch::Tensor bias = c.conv->bias.defined() ? c.conv->bias.to(torch::kFloat32) : torch::Tensor();
    const torch::Tensor full = torch::conv1d(x, c.conv->weight.to(torch::kFloat32), bias, stride, pad, dilation,
                                             static_cast<std::int64_t>(shape.groups));
    const std::int64_t causal = (x.size(2) + pad - dilation * (kernel - 1) - 1) / stride + 1;
    return full.narrow(2, 0, causal);
}

inline torch::Tensor residual(const CausalResidualUnit& u, const torch::Tensor& x) {
    return x + conv(*u.conv2, snake(*u.snake2, conv(*u.conv1, snake(*u.snake1, x))));
}

// The decoder of a VAE without noise blocks, in f32, before the final tanh; `bin` < 0 for none.
inline torch::Tensor decoder(const AudioVae& vae, const torch::Tensor& latents, std::int64_t bin) {
    const CausalDecoder& d = *vae.decoder;
    torch::Tensor x = latents.to(torch::kFloat32);
    if (d.first->dw) x = conv(*d.first->dw, x);
    x = conv(*d.first->pw, x);
    for (std::size_t i = 0; i < vae.config.decoder_rates.size(); ++i) {
        const CausalDecoderBlock& block = d.block(i);
        if (const SampleRateConditionLayer* c = d.sr_cond_layer(i); c != nullptr && bin >= 0) {
            const torch::Tensor scale = c->scale_embed->weight[bin].to(torch::kFloat32).view({1, -1, 1});
            const torch::Tensor shift = c->bias_embed->weight[bin].to(torch::kFloat32).view({1, -1, 1});
            x = x * scale + shift;
        }
        x = snake(*block.snake, x);
        const auto stride = static_cast<std::int64_t>(block.up->conv->stride);
        const std::int64_t length = x.size(2);
        x = torch::conv_transpose1d(x, block.up->conv->weight.to(torch::kFloat32),
                                    block.up->conv->bias.to(torch::kFloat32), stride)
                .narrow(2, 0, length * stride);
        x = residual(*block.res1, x);
        x = residual(*block.res2, x);
        x = residual(*block.res3, x);
    }
    return conv(*d.last, snake(*d.snake_out, x));
}

// The encoder's latent mean, in f32, of a waveform whose length is a multiple of the hop.
inline torch::Tensor encoder(const AudioVae& vae, const torch::Tensor& waveform) {
    const CausalEncoder& e = *vae.encoder;
    torch::Tensor x = conv(*e.first, waveform.to(torch::kFloat32));
    for (std::size_t i = 0; i < vae.config.encoder_rates.size(); ++i) {
        const CausalEncoderBlock& block = e.block(i);
        x = residual(*block.res3, residual(*block.res2, residual(*block.res1, x)));
        x = conv(*block.down, snake(*block.snake, x));
    }
    return conv(*e.fc_mu, x);
}

}  // namespace reference

inline torch::Tensor to_tensor(const std::vector<float>& samples) {
    return torch::tensor(samples, torch::TensorOptions().dtype(torch::kFloat32));
}

// |a - b| <= tolerance * (1 + |b|) everywhere.
inline ::testing::AssertionResult close(const torch::Tensor& actual, const torch::Tensor& expected,
                                        double tolerance) {
    if (actual.sizes() != expected.sizes()) {
        return ::testing::AssertionFailure() << "shape " << actual.sizes() << " vs " << expected.sizes();
    }
    const torch::Tensor a = actual.to(torch::kFloat64);
    const torch::Tensor b = expected.to(torch::kFloat64);
    const double worst = ((a - b).abs() / (b.abs() + 1.0)).max().item<double>();
    if (worst <= tolerance) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "largest relative difference " << worst << " > " << tolerance;
}

}  // namespace tessalin::vae_test
