// The decoder's time-major path against the plain layer-by-layer one: its kernels against plain
// operations (vector tails, tile edges, the library-sine fallback), f32 agreement of whole
// decoders, bfloat16 within its rounding, weights rewritten after a first call, thread counts.

#include <cstdint>
#include <string>
#include <vector>

#include <ATen/Parallel.h>
#include <gtest/gtest.h>
#include <torch/types.h>

#include "audiovae/time_major_decoder.hpp"
#include "audiovae/time_major_kernels.hpp"
#include "vae_fixtures.hpp"
#include "support/thread_count.hpp"

namespace tessalin {
namespace {

using vae_test::close;
using vae_test::make_vae;
using vae_test::tiny_config;

torch::Tensor bin_of(const AudioVae& vae) {
    return torch::tensor({sample_rate_bin(*vae.sr_bin_boundaries, vae.out_sample_rate)});
}

// Terms with alpha 40 in channel 5, where inputs in the hundreds reach |alpha v| in the
// thousands, past the polynomial sine's range.
SnakeRowTerms spread_terms(std::int64_t channels) {
    torch::Tensor alpha = torch::rand({channels}) * 1.5 + 0.3;
    alpha[5] = 40.0;
    return SnakeRowTerms{alpha, alpha.add(1e-9).reciprocal(), torch::rand({channels}) + 0.5,
                         torch::randn({channels})};
}

// The Snake of x [B, C, T] (channel-major) from plain operations.
torch::Tensor plain_snake(const torch::Tensor& x, const SnakeRowTerms& t) {
    const auto per_channel = [](const torch::Tensor& v) { return v.view({1, -1, 1}); };
    const torch::Tensor v = x * per_channel(t.scale) + per_channel(t.bias);
    return v + torch::sin(per_channel(t.alpha) * v).pow(2) * per_channel(t.inverse_alpha);
}

TEST(TimeMajorKernels, MatchThePlainOperationsInF32) {
    torch::manual_seed(21);
    const std::int64_t channels = 37;
    // Longer than one tile of 37 channels, so that the dilated windows reach across tile edges.
    const std::int64_t length = 1800;
    const torch::Tensor moderate = torch::randn({2, length, channels}) * 3;  // time-major
    const SnakeRowTerms first = spread_terms(channels);
    const SnakeRowTerms second = spread_terms(channels);
    const auto channel_major = [](const torch::Tensor& t) { return t.transpose(1, 2); };
    const auto time_major = channel_major;

    {
        SCOPED_TRACE("shifted rows");
        // Channel 5 in the hundreds: every row takes the library sine.
        torch::Tensor huge = moderate.clone();
        huge.select(2, 5).mul_(100);
        const torch::Tensor activation = plain_snake(channel_major(huge), first);
        const std::int64_t taps = 3;
        torch::Tensor out = torch::empty({2, length, taps * channels});
        snake_shifted_rows(huge, first, taps, out);
        for (std::int64_t j = 0; j < taps; ++j) {
            const torch::Tensor expected = torch::constant_pad_nd(activation, {j, 0}).narrow(2, 0, length);
            EXPECT_TRUE(close(out.narrow(2, j * channels, channels), time_major(expected), 1e-5)) << "block " << j;
        }
    }
    // The convolutions on moderate inputs: a sum of terms in the hundreds that nearly cancel
    // differs in its last bits with the order of summation alone.
    const torch::Tensor activation = plain_snake(channel_major(moderate), first);
    {
        SCOPED_TRACE("snake, depthwise, snake");
        const std::int64_t unit = 1;
        const std::int64_t none = 0;
        for (const std::int64_t dilation : {1, 9}) {
            const torch::Tensor weight = torch::randn({channels, 1, 7}) * 0.3;
            const torch::Tensor bias = torch::randn({channels});
            const DepthwiseTaps taps{weight.squeeze(1).t().contiguous(), bias, dilation};
            torch::Tensor out = torch::empty_like(moderate);
            snake_depthwise_snake(moderate, first, taps, second, out);
            const torch::Tensor padded = torch::constant_pad_nd(activation, {6 * dilation, 0});
            const torch::Tensor expected =
                plain_snake(torch::conv1d(padded, weight, bias, unit, none, dilation, channels), second);
            EXPECT_TRUE(close(out, time_major(expected), 1e-5)) << "dilation " << dilation;
        }
    }
    {
        SCOPED_TRACE("snake, single-channel convolution");
        const torch::Tensor weight = torch::randn({1, channels, 7}) * 0.1;
        const torch::Tensor out =
            snake_single_channel_conv(moderate, first, weight.squeeze(0).t().contiguous(), 0.75f);
        const torch::Tensor expected =
            torch::conv1d(torch::constant_pad_nd(activation, {6, 0}), weight, torch::full({1}, 0.75));
        EXPECT_TRUE(close(out, expected, 1e-5));
    }
}

TEST(TimeMajorDecoder, MatchesThePlainPathInF32) {
    struct Case {
        const char* title;
        std::uint64_t decoder_dim;
        std::vector<std::uint64_t> rates;
        std::int64_t batch;
        std::int64_t frames;
        double latent_scale;
        bool conditioned;
        bool noise;
    };
    for (const Case& c : {
             Case{"odd widths", 42, {3, 2}, 1, 7, 1.0, true, false},
             Case{"batch of two, unconditioned", 32, {2, 5}, 2, 5, 1.0, false, false},
             Case{"rate one and a single frame", 24, {1, 4}, 1, 1, 1.0, true, false},
             // Lengths beyond a tile, so that the dilated windows reach across tile edges.
             Case{"several tiles", 64, {2, 2}, 1, 600, 1.0, true, false},
             Case{"noise block", 16, {3, 2}, 2, 4, 1.0, true, true},
         }) {
        auto config = tiny_config();
        config.decoder_dim = c.decoder_dim;
        config.decoder_rates = c.rates;
        config.use_noise_block = c.noise;
        auto vae = make_vae(config);
        const torch::Tensor latents = torch::randn({c.batch, 6, c.frames}) * c.latent_scale;
        const torch::Tensor bin = c.conditioned ? bin_of(*vae) : torch::Tensor();
        ASSERT_TRUE(TimeMajorDecoder::applies(*vae->decoder, latents)) << c.title;
        // The noise block draws the same noise on both paths from the same seed.
        torch::manual_seed(3);
        const torch::Tensor fast = vae->decoder->forward(latents, bin);
        torch::manual_seed(3);
        const torch::Tensor plain = vae->decoder->plain_forward(latents, bin);
        EXPECT_TRUE(close(fast, plain, 1e-5)) << c.title;
    }
}

TEST(TimeMajorDecoder, BFloat16StaysWithinItsRounding) {
    auto config = tiny_config();
    config.decoder_dim = 48;
    config.decoder_rates = {3, 2, 2};
    auto reference = make_vae(config);
    auto bf16 = make_vae(config, torch::kBFloat16);
    vae_test::copy_parameters(*bf16, *reference);  // the f32 model holds the bfloat16 weights exactly
    const torch::Tensor latents = torch::randn({1, 6, 40}).to(torch::kBFloat16);
    ASSERT_TRUE(TimeMajorDecoder::applies(*bf16->decoder, latents));
    const torch::Tensor fast = bf16->decoder->forward(latents, bin_of(*bf16));
    ASSERT_EQ(fast.scalar_type(), torch::kBFloat16);
    const torch::Tensor expected = reference->decoder->plain_forward(latents.to(torch::kFloat32), bin_of(*reference));
    const torch::Tensor plain = bf16->decoder->plain_forward(latents, bin_of(*bf16)).to(torch::kFloat32);
    const double scale = expected.abs().max().item<double>();
    const double fast_error = (fast.to(torch::kFloat32) - expected).abs().max().item<double>();
    const double plain_error = (plain - expected).abs().max().item<double>();
    EXPECT_TRUE(torch::isfinite(fast).all().item<bool>());
    EXPECT_LE(fast_error, scale / 32);
    // Its f32 intermediates make it no worse than the bfloat16 chain of plain operations.
    EXPECT_LE(fast_error, 1.5 * plain_error + scale / 256);
}

TEST(TimeMajorDecoder, FollowsWeightsRewrittenAfterAFirstCall) {
    auto config = tiny_config();
    config.decoder_dim = 32;
    auto vae = make_vae(config);
    const torch::Tensor latents = torch::randn({1, 6, 6});
    const torch::Tensor bin = bin_of(*vae);
    (void)vae->decoder->forward(latents, bin);
    for (const char* name : {"decoder.blocks.0.up.conv.weight", "decoder.blocks.1.res2.conv2.conv.bias",
                             "decoder.blocks.1.res3.conv1.conv.weight", "decoder.blocks.0.res1.snake2.alpha",
                             "decoder.last.conv.weight"}) {
        {
            torch::NoGradGuard no_grad;
            vae_test::parameter(*vae, name).mul_(-1.5).add_(0.25);
        }
        EXPECT_TRUE(close(vae->decoder->forward(latents, bin), vae->decoder->plain_forward(latents, bin), 1e-5))
            << name;
    }
}

// Every output is summed in one order whatever the team, so a call under load (fewer threads)
// gives the bits of one on a quiet machine.
TEST(TimeMajorDecoder, ThreadCountChangesNoBit) {
    auto config = tiny_config();
    config.decoder_dim = 64;
    config.decoder_rates = {2, 2};
    auto vae = make_vae(config);
    const torch::Tensor latents = torch::randn({1, 6, 700});
    const torch::Tensor bin = bin_of(*vae);
    const auto decode_on = [&](int threads) {
        testing::ThreadCount count(threads);
        return vae->decoder->forward(latents, bin);
    };
    const torch::Tensor one = decode_on(1);
    for (const int threads : {2, 3, 4, 6})
        EXPECT_TRUE(torch::equal(one, decode_on(threads))) << threads << " threads";
}

}  // namespace
}  // namespace tessalin
