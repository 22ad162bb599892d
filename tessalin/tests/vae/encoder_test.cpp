// AudioVae::encode: lengths, causality, agreement with the plain reference, and independence
// from fc_logvar.

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>
#include <torch/types.h>

#include "vae_fixtures.hpp"

namespace tessalin {
namespace {

using vae_test::close;
using vae_test::make_vae;
using vae_test::tiny_config;

constexpr std::int64_t kHop = 6;  // encoder rates 2 and 3

// The frame count is the sample count divided by 6, rounded up. For example, 7 samples give 2
// frames and 31 give 6.
TEST(AudioVaeEncode, GivesOneFramePerStartedHop) {
    auto vae = make_vae(tiny_config());
    ASSERT_EQ(vae->encoder_hop(), static_cast<std::uint64_t>(kHop));
    struct Case {
        std::int64_t samples;
        std::int64_t frames;
    };
    for (const Case c : {Case{1, 1}, Case{5, 1}, Case{6, 1}, Case{7, 2}, Case{18, 3}, Case{31, 6}}) {
        const torch::Tensor latents = vae->encode(torch::randn({2, 1, c.samples}));
        EXPECT_EQ(latents.sizes(), (std::vector<std::int64_t>{2, 6, c.frames})) << c.samples;
    }
}

TEST(AudioVaeEncode, FillsWithZerosAtTheEnd) {
    auto vae = make_vae(tiny_config());
    const torch::Tensor x = torch::randn({1, 1, 13});
    const torch::Tensor filled = torch::constant_pad_nd(x, {0, 5});
    // 13 samples already need 3 frames, and 18 samples fill exactly 3. Exact equality shows that
    // encode pads the tail with zeros itself.
    EXPECT_TRUE(torch::equal(vae->encode(x), vae->encode(filled)));
}

TEST(AudioVaeEncode, MatchesThePlainReference) {
    for (const bool depthwise : {true, false}) {
        auto config = tiny_config();
        config.depthwise = depthwise;
        // The rates multiply to 12, so the 48 samples below give 4 frames.
        config.encoder_rates = {2, 3, 2};
        auto vae = make_vae(config);
        const torch::Tensor x = torch::randn({2, 1, 48});
        EXPECT_TRUE(close(vae->encode(x), vae_test::reference::encoder(*vae, x), 1e-5)) << depthwise;
    }
}

TEST(AudioVaeEncode, LaterSamplesNeverReachEarlierFrames) {
    auto vae = make_vae(tiny_config());
    torch::Tensor x = torch::randn({1, 1, 8 * kHop});
    const torch::Tensor before = vae->encode(x);
    // Index 30 opens frame 5; frames 0 to 4 must stay bit-identical.
    x[0][0][5 * kHop].add_(1.0);  // the first sample of frame 5
    const torch::Tensor after = vae->encode(x);
    EXPECT_TRUE(torch::equal(before.narrow(2, 0, 5), after.narrow(2, 0, 5)));
    // Frame 5 must change, so the sample reaches its own frame.
    EXPECT_FALSE(torch::equal(before.select(2, 5), after.select(2, 5)));
}

TEST(AudioVaeEncode, NeverReadsFcLogvar) {
    auto vae = make_vae(tiny_config());
    const torch::Tensor x = torch::randn({1, 1, 24});
    const torch::Tensor before = vae->encode(x);
    {
        torch::NoGradGuard no_grad;
        vae->encoder->fc_logvar->conv->weight.fill_(std::numeric_limits<float>::quiet_NaN());
        vae->encoder->fc_logvar->conv->bias.fill_(std::numeric_limits<float>::infinity());
    }
    // NaN weights and an infinite bias would poison any output that used them, so bit-identical
    // latents show that encode never uses fc_logvar's result.
    EXPECT_TRUE(torch::equal(vae->encode(x), before));
}

TEST(AudioVaeEncode, RunsInTheModelsElementType) {
    auto reference = make_vae(tiny_config());
    auto bf16 = make_vae(tiny_config(), torch::kBFloat16);
    vae_test::copy_parameters(*reference, *bf16);
    const torch::Tensor x = torch::randn({1, 1, 36}) * 0.3;  // f32 samples, as uploaded
    const torch::Tensor latents = bf16->encode(x);
    // The f32 input is converted to the model's type, and the latents come back in bfloat16.
    ASSERT_EQ(latents.scalar_type(), torch::kBFloat16);
    const torch::Tensor expected = reference->encode(x);
    const double scale = expected.abs().max().item<double>();
    // The bound is relative: one sixteenth of the largest reference latent.
    EXPECT_LE((latents.to(torch::kFloat32) - expected).abs().max().item<double>(), scale / 16);
}

}  // namespace
}  // namespace tessalin
