// The encoder's time-major path against the plain layer-by-layer one: f32 agreement of whole
// encoders (odd widths, rate one, batches, lengths beyond a tile), bfloat16 within its rounding,
// the plain path where the form does not fit, weights rewritten after a first call, thread counts.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/types.h>

#include "audiovae/time_major_encoder.hpp"
#include "support/thread_count.hpp"
#include "vae_fixtures.hpp"

namespace tessalin {
namespace {

using vae_test::close;
using vae_test::make_vae;
using vae_test::tiny_config;

std::int64_t hop_of(const AudioVaeConfig& config) {
    std::int64_t hop = 1;
    for (const std::uint64_t rate : config.encoder_rates) hop *= static_cast<std::int64_t>(rate);
    return hop;
}

TEST(TimeMajorEncoder, MatchesThePlainPathInF32) {
    struct Case {
        const char* title;
        std::uint64_t encoder_dim;
        std::vector<std::uint64_t> rates;
        std::int64_t batch;
        std::int64_t frames;
    };
    for (const Case& c : {
             Case{"odd widths", 5, {3, 2}, 1, 7},
             Case{"batch of two", 8, {2, 5}, 2, 3},
             Case{"rate one and a single frame", 6, {1, 4}, 1, 1},
             // Lengths beyond a tile, so that the dilated windows reach across tile edges.
             Case{"several tiles", 32, {2, 2}, 1, 900},
         }) {
        auto config = tiny_config();
        config.encoder_dim = c.encoder_dim;
        config.encoder_rates = c.rates;
        auto vae = make_vae(config);
        const torch::Tensor x = torch::randn({c.batch, 1, c.frames * hop_of(config)}) * 0.3;
        ASSERT_TRUE(TimeMajorEncoder::applies(*vae->encoder, x)) << c.title;
        const torch::Tensor fast = vae->encoder->forward(x);
        EXPECT_TRUE(close(fast, vae->encoder->plain_forward(x), 1e-5)) << c.title;
        EXPECT_TRUE(close(fast, vae_test::reference::encoder(*vae, x), 1e-5)) << c.title;
    }
}

TEST(TimeMajorEncoder, TakesThePlainPathWhereTheFormDoesNotFit) {
    auto config = tiny_config();
    auto vae = make_vae(config);
    EXPECT_FALSE(TimeMajorEncoder::applies(*vae->encoder, torch::randn({1, 1, hop_of(config) + 1})));
    EXPECT_FALSE(TimeMajorEncoder::applies(*vae->encoder, torch::randn({1, 1, hop_of(config)}, torch::kFloat64)));
    config.depthwise = false;
    auto dense = make_vae(config);
    const torch::Tensor x = torch::randn({1, 1, 4 * hop_of(config)});
    EXPECT_FALSE(TimeMajorEncoder::applies(*dense->encoder, x));
    EXPECT_TRUE(close(dense->encoder->forward(x), vae_test::reference::encoder(*dense, x), 1e-5));
}

// Wide enough that the down-sampling and last convolutions sum some 2000 terms: rounded partial
// sums would drift by several percent there.
TEST(TimeMajorEncoder, BFloat16StaysWithinItsRounding) {
    auto config = tiny_config();
    config.encoder_dim = 64;
    config.encoder_rates = {2, 8};
    auto reference = make_vae(config);
    auto bf16 = make_vae(config, torch::kBFloat16);
    vae_test::copy_parameters(*bf16, *reference);  // the f32 model holds the bfloat16 weights exactly
    const torch::Tensor x = (torch::randn({1, 1, 40 * hop_of(config)}) * 0.3).to(torch::kBFloat16);
    ASSERT_TRUE(TimeMajorEncoder::applies(*bf16->encoder, x));
    const torch::Tensor fast = bf16->encoder->forward(x);
    ASSERT_EQ(fast.scalar_type(), torch::kBFloat16);
    const torch::Tensor expected = reference->encoder->plain_forward(x.to(torch::kFloat32));
    const torch::Tensor plain = bf16->encoder->plain_forward(x).to(torch::kFloat32);
    const double scale = expected.abs().max().item<double>();
    const double fast_error = (fast.to(torch::kFloat32) - expected).abs().max().item<double>();
    const double plain_error = (plain - expected).abs().max().item<double>();
    EXPECT_TRUE(torch::isfinite(fast).all().item<bool>());
    EXPECT_LE(fast_error, scale / 64);
    EXPECT_LE(plain_error, scale / 64);
    // Its f32 intermediates make it no worse than the bfloat16 chain of plain operations.
    EXPECT_LE(fast_error, 1.5 * plain_error + scale / 256);
}

TEST(TimeMajorEncoder, FollowsWeightsRewrittenAfterAFirstCall) {
    auto config = tiny_config();
    auto vae = make_vae(config);
    const torch::Tensor x = torch::randn({1, 1, 5 * hop_of(config)}) * 0.3;
    (void)vae->encoder->forward(x);
    for (const char* name : {"encoder.first.conv.weight", "encoder.blocks.0.res2.conv2.conv.bias",
                             "encoder.blocks.1.res3.conv1.conv.weight", "encoder.blocks.0.snake.alpha",
                             "encoder.blocks.1.down.conv.weight", "encoder.fc_mu.conv.bias"}) {
        {
            torch::NoGradGuard no_grad;
            vae_test::parameter(*vae, name).mul_(-1.5).add_(0.25);
        }
        EXPECT_TRUE(close(vae->encoder->forward(x), vae->encoder->plain_forward(x), 1e-5)) << name;
    }
}

TEST(TimeMajorEncoder, ThreadCountChangesNoBit) {
    auto config = tiny_config();
    config.encoder_dim = 32;
    auto vae = make_vae(config);
    const torch::Tensor x = torch::randn({1, 1, 600 * hop_of(config)}) * 0.3;
    const auto encode_on = [&](int threads) {
        testing::ThreadCount count(threads);
        return vae->encoder->forward(x);
    };
    const torch::Tensor one = encode_on(1);
    for (const int threads : {2, 3, 4, 6})
        EXPECT_TRUE(torch::equal(one, encode_on(threads))) << threads << " threads";
}

}  // namespace
}  // namespace tessalin
