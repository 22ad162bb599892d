// The numeric building blocks of the MiniCPM4 stack against values worked out by hand.

#include <cmath>

#include <gtest/gtest.h>
#include <torch/types.h>

#include "forward_fixtures.hpp"
#include "minicpm4/primitives.hpp"
#include "minicpm4/rms_norm.hpp"
#include "minicpm4/rope.hpp"

namespace tessalin {
namespace {

using forward_test::all_close;
using forward_test::f32_device;

// The last dimension splits into halves [a, b] and becomes [−b, a]. For example, [1, 2, 3, 4]
// becomes [−3, −4, 1, 2], and each row is rotated separately.
TEST(RotateHalf, NegatesTheSecondHalfAndSwapsTheHalves) {
    const torch::Tensor x = torch::tensor({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f}).reshape({1, 2, 1, 4});
    const torch::Tensor expected = torch::tensor({-3.0f, -4.0f, 1.0f, 2.0f, -7.0f, -8.0f, 5.0f, 6.0f}).reshape({1, 2, 1, 4});
    EXPECT_TRUE(torch::equal(rotate_half(x), expected));
    EXPECT_EQ(rotate_half(x.to(torch::kBFloat16)).scalar_type(), torch::kBFloat16);
}

TEST(RepeatKv, EachKeyValueHeadServesConsecutiveQueryHeads) {
    // [B=1, kv=2, S=2, d=1]: head g holds 10g + position.
    const torch::Tensor x = torch::tensor({0.0f, 1.0f, 10.0f, 11.0f}).reshape({1, 2, 2, 1});
    // With one repeat the input tensor itself comes back, not a copy.
    EXPECT_TRUE(repeat_kv(x, 1).is_same(x));
    const torch::Tensor twice = torch::tensor({0.0f, 1.0f, 0.0f, 1.0f, 10.0f, 11.0f, 10.0f, 11.0f}).reshape({1, 4, 2, 1});
    // Repeats are consecutive, so the four heads are g0, g0, g1, g1.
    EXPECT_TRUE(torch::equal(repeat_kv(x, 2), twice));
    EXPECT_EQ(repeat_kv(x, 3).sizes(), (std::vector<std::int64_t>{1, 6, 2, 1}));
    // With three repeats, query head 2 still reads key-value head 0 and head 3 reads head 1 (3 / 3
    // = 1).
    EXPECT_TRUE(torch::equal(repeat_kv(x, 3)[0][2], x[0][0]));
    EXPECT_TRUE(torch::equal(repeat_kv(x, 3)[0][3], x[0][1]));
}

// Each row is divided by sqrt(mean(x²) + eps) and then scaled by the weight per column.
TEST(RmsNorm, ZeroConstantAndWeightedRows) {
    const double eps = 1e-5;
    MiniCpmRmsNorm norm(4, eps, f32_device());
    const torch::Tensor rows = torch::tensor({0.0f, 0.0f, 0.0f, 0.0f, 3.0f, 3.0f, 3.0f, 3.0f, 1.0f, -1.0f, 1.0f, -1.0f})
                                   .reshape({3, 4});
    // The row of 3s has a mean square of 9. The ±1 row has 1. The zero row stays 0, since 0 /
    // sqrt(eps) = 0.
    const float constant = static_cast<float>(3.0 / std::sqrt(9.0 + eps));
    const float unit = static_cast<float>(1.0 / std::sqrt(1.0 + eps));
    const torch::Tensor expected = torch::tensor({0.0f, 0.0f, 0.0f, 0.0f, constant, constant, constant, constant, unit,
                                                  -unit, unit, -unit})
                                       .reshape({3, 4});
    EXPECT_TRUE(all_close(norm.forward(rows), expected));

    {
        torch::NoGradGuard no_grad;
        // A zero weight clears its column and 0.5 halves it.
        norm.weight.copy_(torch::tensor({1.0f, 2.0f, 0.5f, 0.0f}));
    }
    EXPECT_TRUE(all_close(norm.forward(rows)[2], torch::tensor({unit, -2 * unit, 0.5f * unit, 0.0f})));
    // The 3-D form gives the same rows.
    EXPECT_TRUE(all_close(norm.forward(rows.reshape({1, 3, 4})).reshape({3, 4}), norm.forward(rows)));
}

TEST(RmsNorm, HalfRowsWhoseSquaresOverflowStillNormalise) {
    MiniCpmRmsNorm norm(2, 1e-5, ComputeDevice{c10::Device(c10::kCPU), c10::kHalf});
    const torch::Tensor big = torch::full({1, 2}, 300.0f).to(torch::kHalf);  // 90000 is beyond IEEE half
    const torch::Tensor y = norm.forward(big);
    EXPECT_EQ(y.scalar_type(), torch::kHalf);
    // 300 / sqrt(90000) = 1. A result of 1 shows the squares did not become infinite.
    EXPECT_TRUE(all_close(y, torch::ones({1, 2})));
}

TEST(Rotary, PositionZeroMultipliesByTheMagnitude) {
    MiniCpm4Config config = forward_test::stack_config({});
    const auto settings = long_rope_settings(config, 4);
    // The check needs a scaling above 1 so that a plain copy of q would fail it.
    ASSERT_GT(settings.scaling, 1.0);
    MiniCpmLongRope rope(settings, f32_device());
    const RotaryRows rows = rope.select(torch::tensor({0}, torch::kLong));
    const torch::Tensor q = forward_test::random_tensor({2, 4, 1, 4});
    const torch::Tensor k = forward_test::random_tensor({2, 2, 1, 4});
    const auto [q_rotated, k_rotated] = apply_rotary_pos_emb(q, k, rows.cos, rows.sin);
    const auto magnitude = static_cast<float>(settings.scaling);
    // At position 0 the rotation angle is zero, so only the table's magnitude factor scales q and
    // k.
    EXPECT_TRUE(all_close(q_rotated, q * magnitude));
    EXPECT_TRUE(all_close(k_rotated, k * magnitude));

    // Both results take q's type.
    const auto [q16, k16] = apply_rotary_pos_emb(q.to(torch::kBFloat16), k, rows.cos, rows.sin);
    EXPECT_EQ(q16.scalar_type(), torch::kBFloat16);
    EXPECT_EQ(k16.scalar_type(), torch::kBFloat16);
}

TEST(Rotary, SelectTakesTheRowsOfTheGivenPositions) {
    MiniCpmLongRope rope(long_rope_settings(forward_test::stack_config({}), 4), f32_device());
    // Rows come back in the order asked for: row 0 is position 5 and row 1 is position 2.
    const RotaryRows rows = rope.select(torch::tensor({5, 2}, torch::kLong));
    EXPECT_TRUE(torch::equal(rows.cos[0], rope.cos[5]));
    EXPECT_TRUE(torch::equal(rows.sin[1], rope.sin[2]));
    // The selected tables stay float32.
    EXPECT_EQ(rows.cos.scalar_type(), torch::kFloat32);
}

// silu(x) = x·sigmoid(x).
TEST(Silu, ZeroNegativeAndSixteenBit) {
    const torch::Tensor x = torch::tensor({0.0f, -30.0f, 2.0f}).reshape({1, 3});
    const torch::Tensor y = tessalin::silu(x);
    EXPECT_EQ(y[0][0].item<float>(), 0.0f);
    // −30 gives about −2.8e-12: negative, not underflowed to 0, and above −1e-10.
    EXPECT_LT(y[0][1].item<float>(), 0.0f);
    EXPECT_GT(y[0][1].item<float>(), -1e-10f);
    // 2·sigmoid(2).
    EXPECT_NEAR(y[0][2].item<float>(), 2.0 / (1.0 + std::exp(-2.0)), 1e-6);
    // The input's 16-bit type is kept.
    EXPECT_EQ(tessalin::silu(x.to(torch::kBFloat16)).scalar_type(), torch::kBFloat16);
}

}  // namespace
}  // namespace tessalin
