// AudioVae::decode: lengths, range, causality, noise, sample-rate conditioning, agreement with
// the reference built from plain operations, bfloat16, and damaged weights.

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <torch/types.h>

#include "vae_fixtures.hpp"

namespace tessalin {
namespace {

using vae_test::close;
using vae_test::make_vae;
using vae_test::parameter;
using vae_test::tiny_config;
using vae_test::to_tensor;

// On failure this records the error's message and returns an empty vector, so the calling test
// keeps running and reports the mismatches that follow.
std::vector<float> decode_ok(const AudioVae& vae, const torch::Tensor& latents) {
    auto samples = vae.decode(latents);
    EXPECT_TRUE(samples.has_value()) << samples.error().message();
    return samples ? *samples : std::vector<float>{};
}

// Each frame yields the product of the rates in samples. For example, rates {3, 2} with 5 frames
// give 30. The {1, 4} case checks that a rate of 1 still counts.
TEST(AudioVaeDecode, GivesRateProductSamplesPerFrameWithinTheUnitRange) {
    struct Case {
        std::vector<std::uint64_t> rates;
        bool depthwise;
        std::int64_t frames;
    };
    for (const Case& c : {Case{{3, 2}, true, 1}, Case{{3, 2}, true, 5}, Case{{2, 5}, false, 3}, Case{{1, 4}, true, 2}}) {
        auto config = tiny_config();
        config.decoder_rates = c.rates;
        config.depthwise = c.depthwise;
        auto vae = make_vae(config);
        std::int64_t product = 1;
        for (auto r : c.rates) product *= static_cast<std::int64_t>(r);
        // Large latents drive tanh into saturation.
        const auto samples = decode_ok(*vae, torch::randn({1, 6, c.frames}) * 50);
        // A mismatch here means some upsampling step dropped or added samples.
        EXPECT_EQ(static_cast<std::int64_t>(samples.size()), c.frames * product);
        for (float v : samples) {
            ASSERT_GE(v, -1.0f);
            ASSERT_LE(v, 1.0f);
        }
    }
}

TEST(AudioVaeDecode, NoFramesGiveNoSamples) {
    auto vae = make_vae(tiny_config());
    // A zero-length latent sequence must succeed and give an empty result, not an error.
    EXPECT_TRUE(decode_ok(*vae, torch::zeros({1, 6, 0})).empty());
}

TEST(AudioVaeDecode, MatchesThePlainReference) {
    struct Case {
        const char* title;
        bool depthwise;
        bool conditioned;
        std::vector<std::uint64_t> rates;
    };
    for (const Case& c : {Case{"depthwise, conditioned", true, true, {3, 2}},
                          Case{"dense, unconditioned", false, false, {2, 5}},
                          Case{"three blocks", true, true, {2, 3, 2}}}) {
        auto config = tiny_config();
        config.depthwise = c.depthwise;
        config.decoder_rates = c.rates;
        // A wider decoder than the tiny default, so each block's channel count changes between
        // stages.
        config.decoder_dim = 32;
        // With no boundaries the model has no sample-rate conditioning.
        if (!c.conditioned) config.sr_bin_boundaries.reset();
        auto vae = make_vae(config);
        const torch::Tensor latents = torch::randn({1, 6, 7});
        // The conditioned cases pass bin 3 to the reference, so the default output rate must fall
        // in bin 3; -1 marks the unconditioned case. tanh is applied here to match decode's
        // bounded output.
        const torch::Tensor expected = torch::tanh(vae_test::reference::decoder(*vae, latents, c.conditioned ? 3 : -1));
        // decode returns one flat sample vector, so the reference is flattened before comparison.
        EXPECT_TRUE(close(to_tensor(decode_ok(*vae, latents)), expected.flatten(), 1e-5)) << c.title;
    }
}

TEST(AudioVaeDecode, LaterFramesNeverReachEarlierSamples) {
    auto vae = make_vae(tiny_config());
    // The tiny config decodes each frame to 6 samples.
    const std::int64_t per_frame = 6;
    torch::Tensor latents = torch::randn({1, 6, 8});
    const torch::Tensor before = to_tensor(decode_ok(*vae, latents));
    // Shifting frame 5 must leave samples 0 to 29, which belong to frames 0 to 4, untouched.
    latents.select(2, 5).add_(2.0);
    const torch::Tensor after = to_tensor(decode_ok(*vae, latents));
    // Everything up to the changed frame's first sample is bit-identical; that sample changes.
    EXPECT_TRUE(torch::equal(before.narrow(0, 0, 5 * per_frame), after.narrow(0, 0, 5 * per_frame)));
    // Sample 30 is frame 5's first output, so the change must show up at once, not only later.
    EXPECT_NE(before[5 * per_frame].item<float>(), after[5 * per_frame].item<float>());
}

TEST(AudioVaeDecode, NoiseBlockMakesEveryCallDifferent) {
    const torch::Tensor latents = torch::randn({1, 6, 4});
    auto quiet = make_vae(tiny_config());
    // Without a noise block, decoding is deterministic and two calls agree exactly.
    EXPECT_EQ(decode_ok(*quiet, latents), decode_ok(*quiet, latents));

    auto config = tiny_config();
    config.use_noise_block = true;
    auto noisy = make_vae(config);
    const auto first = decode_ok(*noisy, latents);
    const auto second = decode_ok(*noisy, latents);
    ASSERT_EQ(first.size(), second.size());
    // The lengths match but the values differ, so noise is drawn anew on each call.
    EXPECT_NE(first, second);
}

// Setting a rate's embedding row to scale 1 and bias 0 should turn conditioning into the identity.
// The output then equals that of a model sharing the same weights but built without conditioning.
TEST(AudioVaeDecode, ConditioningUsesTheRowOfTheOutputRate) {
    auto unconditioned_config = tiny_config();
    unconditioned_config.sr_bin_boundaries.reset();
    auto plain = make_vae(unconditioned_config);
    auto conditioned = make_vae(tiny_config());
    vae_test::copy_parameters(*conditioned, *plain);  // the shared weights, without the tables
    const torch::Tensor latents = torch::randn({1, 6, 5});
    const auto unconditioned = decode_ok(*plain, latents);

    struct Case {
        std::int32_t rate;
        std::int64_t row;
    };
    for (const Case c : {Case{48000, 3}, Case{16000, 0}, Case{20000, 1}}) {
        auto vae = make_vae(tiny_config());
        // The rate chooses the row. 20000 sits exactly on a boundary and falls in row 1, the bin
        // above it.
        vae->out_sample_rate = c.rate;
        {
            // Identity scale and zero shift in this rate's row only; the other rows stay random.
            torch::NoGradGuard no_grad;
            // Both conditioning layers, 0 and 1, get the identity row.
            for (std::size_t i = 0; i < 2; ++i) {
                vae->decoder->sr_cond_layer(i)->scale_embed->weight[c.row].fill_(1.0);
                vae->decoder->sr_cond_layer(i)->bias_embed->weight[c.row].zero_();
            }
        }
        EXPECT_EQ(decode_ok(*vae, latents), unconditioned) << c.rate;
        {
            torch::NoGradGuard no_grad;
            // Changing only block 1's scale must change the output, which shows block 1 also reads
            // this rate's row.
            vae->decoder->sr_cond_layer(1)->scale_embed->weight[c.row].fill_(2.0);
        }
        EXPECT_NE(decode_ok(*vae, latents), unconditioned) << "block 1 unconditioned at " << c.rate;
    }
}

// Both models share the same weights, and tanh bounds the outputs to [-1, 1], so 0.05 is an
// absolute bound on bfloat16 rounding.
TEST(AudioVaeDecode, BFloat16StaysCloseToF32) {
    auto reference = make_vae(tiny_config());
    auto bf16 = make_vae(tiny_config(), torch::kBFloat16);
    vae_test::copy_parameters(*reference, *bf16);
    const torch::Tensor latents = torch::randn({1, 6, 10});
    const torch::Tensor expected = to_tensor(decode_ok(*reference, latents));
    const torch::Tensor actual = to_tensor(decode_ok(*bf16, latents));
    ASSERT_EQ(actual.sizes(), expected.sizes());
    EXPECT_TRUE(torch::isfinite(actual).all().item<bool>());
    EXPECT_LE((actual - expected).abs().max().item<double>(), 0.05);
}

TEST(AudioVaeDecode, NonFiniteSamplesAreAnError) {
    // One weight inside an upsampling block and the final bias; either NaN spreads through to
    // every sample.
    for (const char* name : {"decoder.blocks.0.up.conv.weight", "decoder.last.conv.bias"}) {
        auto vae = make_vae(tiny_config());
        {
            torch::NoGradGuard no_grad;
            parameter(*vae, name).fill_(std::numeric_limits<float>::quiet_NaN());
        }
        auto samples = vae->decode(torch::randn({1, 6, 3}));
        ASSERT_FALSE(samples.has_value()) << name;
        // decode reports the non-finite output as an error value with this exact text, rather than
        // returning the samples.
        EXPECT_EQ(samples.error().kind(), VoxCpmError::Kind::Other);
        EXPECT_EQ(samples.error().text(),
                  "the audio decoder produced non-finite samples; the checkpoint may be damaged");
    }
}

TEST(AudioVaeDecode, WrongLatentShapeIsAnError) {
    auto vae = make_vae(tiny_config());
    // 5 channels instead of the expected 6.
    auto samples = vae->decode(torch::randn({1, 5, 3}));
    ASSERT_FALSE(samples.has_value());
    EXPECT_EQ(samples.error().kind(), VoxCpmError::Kind::Other);
}

}  // namespace
}  // namespace tessalin
