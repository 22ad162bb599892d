// The VAE's building blocks: sample-rate bins, the Snake activation in 16-bit types, causal
// convolutions and residual units, and the polyphase transposed convolution.

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <ATen/Parallel.h>
#include <gtest/gtest.h>
#include <torch/types.h>

#include "audiovae/layers.hpp"
#include "audiovae/polyphase.hpp"
#include "vae_fixtures.hpp"
#include "support/thread_count.hpp"

namespace tessalin {
namespace {

using vae_test::close;

// f32 on the CPU, shared by the layer tests below.
const ComputeDevice kF32{c10::kCPU, torch::kFloat32};

template <class Module>
void initialize(Module& module) {
    // The callback answers false for every parameter name.
    initialize_unloaded_parameters(module, [](const std::string&) { return false; });
}

// The bin is the index of the first boundary strictly above the rate, which equals the count of
// boundaries at or below it. For example, 44100 exceeds all three boundaries and lands in bin 3.
TEST(SampleRateBin, FirstBoundaryAboveTheRate) {
    const std::vector<std::int32_t> defaults{20000, 30000, 40000};
    struct Case {
        std::int32_t rate;
        std::int64_t bin;
    };
    for (const Case c : {Case{16000, 0}, Case{19999, 0}, Case{20000, 1}, Case{24000, 1}, Case{30000, 2},
                         Case{44100, 3}, Case{48000, 3}, Case{-1, 0}}) {
        EXPECT_EQ(sample_rate_bin(defaults, c.rate), c.bin) << c.rate;
    }
    // With no boundaries, every rate falls in bin 0.
    EXPECT_EQ(sample_rate_bin({}, 48000), 0);
    // Signed comparison: a negative boundary lies below every real rate.
    const std::vector<std::int32_t> with_negative{-5, 10};
    // -5 equals the first boundary, so it counts as at or below the rate and gives bin 1.
    EXPECT_EQ(sample_rate_bin(with_negative, -5), 1);
    EXPECT_EQ(sample_rate_bin(with_negative, 16000), 2);
}

// alpha values for which alpha + 1e-9 rounds to alpha (or to zero) in 16 bits.
const std::vector<float> kSmallAlphas{0.0f, 1e-7f, -1e-7f, 3e-6f, 1e-3f, 0.5f, 2.0f};

// A bfloat16 Snake over near-zero alphas must stay finite and match the f32 formula. At alpha 0
// the f32 formula gives 1e9 * sin(0)^2 = 0, so the output equals x there.
TEST(Snake, SixteenBitAlphaGivesTheF32Result) {
    torch::manual_seed(1);
    const auto channels = static_cast<std::uint64_t>(kSmallAlphas.size());
    Snake1d snake(channels, ComputeDevice{c10::kCPU, c10::kBFloat16});
    const torch::Tensor alpha = torch::tensor(kSmallAlphas).view({1, -1, 1});
    {
        torch::NoGradGuard no_grad;
        snake.alpha.copy_(alpha);
    }
    const torch::Tensor x = (torch::randn({2, static_cast<std::int64_t>(channels), 9}) * 3).to(torch::kBFloat16);

    const torch::Tensor y = snake.forward(x).to(torch::kFloat32);
    const torch::Tensor a = snake.alpha.to(torch::kFloat32);
    const torch::Tensor xf = x.to(torch::kFloat32);
    const torch::Tensor expected = xf + torch::sin(a * xf).pow(2.0) / (a + 1e-9);
    ASSERT_TRUE(torch::isfinite(y).all().item<bool>());
    // 1/64 allows for bfloat16's 8-bit mantissa over inputs of magnitude up to about 3 sigma times
    // 3.
    EXPECT_TRUE(close(y, expected, 1.0 / 64));
}

TEST(Snake, HalfReciprocalStaysFinite) {
    // Half has no CPU sine, so this checks the part that differs: the reciprocal. Formed in
    // half, 1e-9 rounds away and a zero alpha gives infinity (then inf * sin(0)^2 = NaN).
    Snake1d snake(kSmallAlphas.size(), ComputeDevice{c10::kCPU, c10::kHalf});
    {
        torch::NoGradGuard no_grad;
        snake.alpha.copy_(torch::tensor(kSmallAlphas).view({1, -1, 1}));
    }
    const torch::Tensor inverse = snake.inverse_alpha();
    ASSERT_EQ(inverse.scalar_type(), torch::kHalf);
    ASSERT_TRUE(torch::isfinite(inverse).all().item<bool>());

    // Half's largest finite value; the inverse is clamped to it rather than overflowing to
    // infinity.
    const double largest = static_cast<double>(std::numeric_limits<c10::Half>::max());
    const torch::Tensor a = snake.alpha.to(torch::kFloat64);
    const torch::Tensor expected = (1.0 / (a + 1e-9)).clamp(-largest, largest);
    EXPECT_TRUE(close(inverse, expected, 1.0 / 1024));
    // Alpha 0 sits in channel 0, so its inverse is exactly the clamp limit.
    EXPECT_EQ(inverse[0][0][0].item<double>(), largest);  // alpha 0

    // So a zero alpha leaves x unchanged, as in f32.
    const torch::Tensor x = torch::full({1, 1, 3}, 5.0);
    const torch::Tensor term = inverse[0][0].to(torch::kFloat32) * torch::sin(a[0][0].to(torch::kFloat32) * x).pow(2.0);
    // The clamped inverse times sin(0)^2 is exactly 0, so x passes through unchanged.
    EXPECT_EQ(term.abs().max().item<float>(), 0.0f);
}

// A Snake over 6 channels with alphas that cover zero, tiny, negative and ordinary values.
std::shared_ptr<Snake1d> spread_snake(c10::ScalarType dtype) {
    auto snake = std::make_shared<Snake1d>(6, ComputeDevice{c10::kCPU, dtype});
    torch::NoGradGuard no_grad;
    snake->alpha.copy_(torch::tensor({0.0f, 1e-7f, -0.7f, 0.3f, 1.8f, 40.0f}).view({1, -1, 1}));
    return snake;
}

// Inputs of both signs and several magnitudes; channel 5 (alpha 40) reaches |alpha x| in the
// thousands, past the range of the kernel's reduction by pi.
torch::Tensor spread_input(std::int64_t batch, std::int64_t length) {
    torch::Tensor x = torch::randn({batch, 6, length}) * 3;
    x.select(1, 5).mul_(100);
    return x;
}

// Compares the kernel path of forward with plain_forward across conditioning and left padding. The
// left-pad case checks that the padded prefix is exactly zero.
TEST(SnakeKernel, MatchesThePlainOperationsInF32) {
    torch::manual_seed(11);
    const auto owned = spread_snake(torch::kFloat32);
    const Snake1d& snake = *owned;
    const ChannelAffine affine{torch::rand({6}) + 0.5, torch::randn({6})};
    struct Case {
        const char* title;
        bool with_affine;
        std::uint64_t left_pad;
        std::int64_t length;
    };
    for (const Case& c : {Case{"plain", false, 0, 37}, Case{"conditioned", true, 0, 64},
                          Case{"padded", false, 18, 23}, Case{"conditioned and padded", true, 6, 1}}) {
        const torch::Tensor x = spread_input(2, c.length);
        // A default ChannelAffine is used as the unconditioned case.
        const ChannelAffine used = c.with_affine ? affine : ChannelAffine{};
        const torch::Tensor y = snake.forward(x, used, c.left_pad);
        const torch::Tensor expected = snake.plain_forward(x, used, c.left_pad);
        // The output grows by the left pad: for example, 18 + 23 = 41 columns in the padded case.
        ASSERT_EQ(y.sizes(), (std::vector<std::int64_t>{2, 6, static_cast<std::int64_t>(c.left_pad) + c.length}));
        EXPECT_TRUE(torch::equal(y.narrow(2, 0, static_cast<std::int64_t>(c.left_pad)),
                                 torch::zeros({2, 6, static_cast<std::int64_t>(c.left_pad)})))
            << c.title;
        EXPECT_TRUE(close(y, expected, 1e-5)) << c.title;
    }
    // The reference formula itself, with the conditioning applied beforehand.
    const torch::Tensor x = spread_input(1, 50);
    const torch::Tensor v = x * affine.scale.view({1, -1, 1}) + affine.bias.view({1, -1, 1});
    const torch::Tensor a = snake.alpha.to(torch::kFloat64);
    const torch::Tensor vd = v.to(torch::kFloat64);
    EXPECT_TRUE(close(snake.forward(x, affine, 0), vd + torch::sin(a * vd).pow(2) / (a + 1e-9), 1e-5));
}

TEST(SnakeKernel, BFloat16StaysWithinItsRounding) {
    torch::manual_seed(12);
    const auto owned = spread_snake(torch::kBFloat16);
    const Snake1d& snake = *owned;
    const ChannelAffine affine{(torch::rand({6}) + 0.5).to(torch::kBFloat16), torch::randn({6}).to(torch::kBFloat16)};
    // Inputs exact in bfloat16; the f32 result of the plain operations is the reference.
    const torch::Tensor x = spread_input(2, 40).to(torch::kBFloat16);
    // Left pad 4; the reference below receives the same pad.
    const torch::Tensor y = snake.forward(x, affine, 4);
    ASSERT_EQ(y.scalar_type(), torch::kBFloat16);
    Snake1d reference(6, ComputeDevice{c10::kCPU, torch::kFloat32});
    {
        torch::NoGradGuard no_grad;
        reference.alpha.copy_(snake.alpha.to(torch::kFloat32));
    }
    const torch::Tensor expected = reference.plain_forward(
        x.to(torch::kFloat32), ChannelAffine{affine.scale.to(torch::kFloat32), affine.bias.to(torch::kFloat32)}, 4);
    EXPECT_TRUE(torch::isfinite(y).all().item<bool>());
    // The reference is an f32 Snake with the same alphas, fed the exact bfloat16 inputs, so only
    // bfloat16 rounding separates the two.
    EXPECT_TRUE(close(y, expected, 1.0 / 128));
}

TEST(SnakeKernel, ResultDoesNotDependOnTheThreadCount) {
    torch::manual_seed(13);
    for (const auto dtype : {torch::kFloat32, torch::kBFloat16}) {
        const auto owned = spread_snake(dtype);
        const Snake1d& snake = *owned;
        // A long input (3 by 6 by 20000) run under 1 thread and under 4 must give bit-identical
        // output. The result must therefore not depend on how the work is split.
        const torch::Tensor x = spread_input(3, 20000).to(dtype);
        const auto snake_on = [&](int threads) {
            // ThreadCount sets the thread count for the scope of this lambda.
            testing::ThreadCount count(threads);
            return snake.forward(x, ChannelAffine{}, 6);
        };
        const torch::Tensor one = snake_on(1);
        const torch::Tensor four = snake_on(4);
        EXPECT_TRUE(torch::equal(one, four));
    }
}

// Changing input frame `changed` leaves every output frame before `first_affected` exactly as
// it was, and changes output frame `first_affected`.
template <class Forward>
void expect_causal(Forward&& forward, torch::Tensor x, std::int64_t changed, std::int64_t first_affected) {
    // x is a tensor handle sharing storage with the caller's tensor, so the add_ below also
    // changes the caller's data.
    const torch::Tensor before = forward(x);
    x.select(2, changed).add_(1.5);
    const torch::Tensor after = forward(x);
    ASSERT_EQ(before.sizes(), after.sizes());
    // Every output frame before first_affected must be bit-identical, with no tolerance.
    EXPECT_TRUE(torch::equal(before.narrow(2, 0, first_affected), after.narrow(2, 0, first_affected)))
        << "frame " << changed << " reached an earlier output";
    EXPECT_FALSE(torch::equal(before.select(2, first_affected), after.select(2, first_affected)))
        << "frame " << changed << " did not reach output " << first_affected;
}

TEST(CausalConv1d, KeepsTheLengthAndLooksOnlyBack) {
    torch::manual_seed(2);
    struct Case {
        Conv1dShape shape;
        std::uint64_t pad;
    };
    // Each pad equals (kernel - 1) * dilation: 6 * 1 = 6, 6 * 3 = 18 and 2 * 1 = 2. All of it goes
    // on the left, so the 30 frames stay 30 and output t sees nothing past input t.
    for (const Case c : {Case{{.in_channels = 3, .out_channels = 4, .kernel_size = 7}, 6},
                         Case{{.in_channels = 4, .out_channels = 4, .kernel_size = 7, .dilation = 3, .groups = 4}, 18},
                         Case{{.in_channels = 3, .out_channels = 2, .kernel_size = 3}, 2}}) {
        CausalConv1d conv(c.shape, c.pad, kF32);
        initialize(conv);
        const auto in = static_cast<std::int64_t>(c.shape.in_channels);
        const torch::Tensor x = torch::randn({2, in, 30});
        EXPECT_EQ(conv.forward(x).sizes(), (std::vector<std::int64_t>{2, static_cast<std::int64_t>(c.shape.out_channels), 30}));
        expect_causal([&](const torch::Tensor& v) { return conv.forward(v); }, x, 20, 20);
        // The causal output must also match the reference convolution within 1e-5.
        EXPECT_TRUE(close(conv.forward(x), vae_test::reference::conv(conv, x), 1e-5));
    }
}

TEST(CausalConv1d, StridedDownSamplingSeesOnlyWholeEarlierWindows) {
    torch::manual_seed(3);
    // kernel 2r, stride r, padding r: output t covers input frames (t-1)r .. (t+1)r - 1.
    CausalConv1d down({.in_channels = 2, .out_channels = 4, .kernel_size = 6, .stride = 3}, 3, kF32);
    initialize(down);
    const torch::Tensor x = torch::randn({1, 2, 24});
    // 24 inputs at stride 3 give 8 outputs.
    EXPECT_EQ(down.forward(x).size(2), 8);
    // Input 15 falls in output 4's window, 9 to 14? No: output 4 covers 9 to 14 and output 5
    // covers 12 to 17. So outputs 0 to 4 must not move, and output 5 is the first to change.
    expect_causal([&](const torch::Tensor& v) { return down.forward(v); }, x, 15, 5);
}

TEST(CausalResidualUnit, KeepsTheShapeAndLooksOnlyBack) {
    torch::manual_seed(4);
    for (const std::uint64_t groups : {std::uint64_t{1}, std::uint64_t{4}}) {
        CausalResidualUnit unit(4, 3, groups, kF32);
        initialize(unit);
        {
            torch::NoGradGuard no_grad;
            // Alphas are moved away from zero so that both activations have a real effect on the
            // output.
            unit.snake1->alpha.uniform_(0.3, 1.8);
            unit.snake2->alpha.uniform_(0.3, 1.8);
        }
        const torch::Tensor x = torch::randn({2, 4, 40});
        const torch::Tensor y = unit.forward(x);
        EXPECT_EQ(y.sizes(), x.sizes());
        EXPECT_TRUE(close(y, vae_test::reference::residual(unit, x), 1e-5)) << "groups " << groups;
        // Change at frame 25; output frame 25 must be the first to move.
        expect_causal([&](const torch::Tensor& v) { return unit.forward(v); }, x, 25, 25);
    }
}

struct TransposeCase {
    std::int64_t stride;
    std::int64_t taps;  // kernel = taps * stride
};

// Strides 1 to 8 with two taps each, plus a three-tap case and a one-tap case where the kernel
// equals the stride.
const std::vector<TransposeCase> kTransposeCases{{1, 2}, {2, 2}, {3, 2}, {5, 2}, {6, 2}, {8, 2}, {2, 3}, {3, 1}};

// The causal part of the plain transposed convolution, in f32.
torch::Tensor plain_causal(const torch::Tensor& x, const torch::Tensor& w, const torch::Tensor& b, std::int64_t s) {
    // The full transposed output has (L + taps - 1) * s samples; only the first L * s are kept.
    // For example, 9 frames at stride 3 with 2 taps give 30 samples, of which 27 are kept.
    return torch::conv_transpose1d(x.to(torch::kFloat32), w.to(torch::kFloat32), b.to(torch::kFloat32), s)
        .narrow(2, 0, x.size(2) * s);
}

TEST(PolyphaseTransposeConv, MatchesThePlainOperationInF32) {
    torch::manual_seed(5);
    for (const TransposeCase c : kTransposeCases) {
        const torch::Tensor x = torch::randn({2, 5, 9});
        const torch::Tensor w = torch::randn({5, 3, c.taps * c.stride});
        const torch::Tensor b = torch::randn({3});
        const torch::Tensor y =
            polyphase_conv_transpose1d(x, polyphase_weight(w, c.stride), polyphase_bias(b, c.stride), c.stride);
        EXPECT_TRUE(close(y, plain_causal(x, w, b, c.stride), 1e-5)) << "stride " << c.stride << " taps " << c.taps;
    }
}

TEST(PolyphaseTransposeConv, BFloat16StaysWithinItsRounding) {
    torch::manual_seed(6);
    for (const TransposeCase c : kTransposeCases) {
        // Inputs that are exact in bfloat16, so that only the result's rounding differs.
        const torch::Tensor x = torch::randn({1, 64, 20}).to(torch::kBFloat16);
        const torch::Tensor w = (torch::randn({64, 8, c.taps * c.stride}) * 0.1).to(torch::kBFloat16);
        const torch::Tensor b = torch::randn({8}).to(torch::kBFloat16);
        const torch::Tensor y =
            polyphase_conv_transpose1d(x, polyphase_weight(w, c.stride), polyphase_bias(b, c.stride), c.stride);
        ASSERT_EQ(y.scalar_type(), torch::kBFloat16);
        const torch::Tensor expected = plain_causal(x, w, b, c.stride);
        const double scale = expected.abs().max().item<double>();
        const double worst = (y.to(torch::kFloat32) - expected).abs().max().item<double>();
        // The bound is relative: 1/128 of the largest expected magnitude.
        EXPECT_LE(worst, scale / 128) << "stride " << c.stride << " taps " << c.taps;
    }
}

TEST(CausalTransposeConv1d, UpSamplesByTheStrideAndFollowsItsWeights) {
    torch::manual_seed(7);
    for (const auto dtype : {torch::kFloat32, torch::kBFloat16}) {
        for (const std::uint64_t rate : {2, 3, 5}) {
            // Kernel 2 * rate, stride rate; each input frame becomes rate output samples.
            CausalTransposeConv1d up(6, 4, 2 * rate, rate, causal_stride_padding(rate), ComputeDevice{c10::kCPU, dtype});
            initialize(up);
            const torch::Tensor x = torch::randn({1, 6, 11}).to(dtype);
            // f32 must agree to 1e-5; bfloat16 is allowed 1/64.
            const double tolerance = dtype == torch::kFloat32 ? 1e-5 : 1.0 / 64;
            const torch::Tensor first = up.forward(x);
            ASSERT_EQ(first.size(2), 11 * static_cast<std::int64_t>(rate));
            EXPECT_TRUE(close(first, plain_causal(x, up.conv->weight, up.conv->bias, rate), tolerance));

            // A rewritten weight or bias (as a checkpoint load does) is picked up.
            {
                torch::NoGradGuard no_grad;
                up.conv->weight.mul_(-2.0);
                up.conv->bias.add_(1.0);
            }
            // forward must follow the live weight and bias rather than any rearranged copy made
            // earlier.
            EXPECT_TRUE(close(up.forward(x), plain_causal(x, up.conv->weight, up.conv->bias, rate), tolerance))
                << "rate " << rate;
        }
    }
}

}  // namespace
}  // namespace tessalin
