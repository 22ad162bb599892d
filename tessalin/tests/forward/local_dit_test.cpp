// The time embedding, the LocDiT estimator and the guided velocity estimate.

#include <cmath>

#include <gtest/gtest.h>
#include <torch/types.h>

#include "forward_fixtures.hpp"
#include "locdit/local_dit.hpp"
#include "locdit/unified_cfm.hpp"

namespace tessalin {
namespace {

using forward_test::all_close;
using forward_test::f32_device;
using forward_test::random_tensor;

// Three feature channels per frame, so every patch in these tests is [rows, 3, P].
constexpr std::int64_t kFeat = 3;   // D
// The token width: mu rows are two tokens wide (2 × 16 = 32), and the prefix refuses widths that
// are not a multiple of 16.
constexpr std::int64_t kWidth = 16;  // H

// Builds the estimator on the given device (float32 unless a caller passes another), wraps it in
// the flow-matching model, and gives every weight random values through the fixture so no result
// depends on initial values.
std::shared_ptr<UnifiedCfm> make_cfm(const ComputeDevice& device = f32_device()) {
    auto estimator = VoxCpmLocDiTV2::create(kFeat, forward_test::stack_config({}), device);
    EXPECT_TRUE(estimator) << estimator.error().message();
    auto cfm = std::make_shared<UnifiedCfm>(*estimator, kFeat, VoxCpmDitConfig{});
    forward_test::randomize(*cfm);
    return cfm;
}

// The solver's per-patch values for B sequences of P frames: mu [2B, 2H] with zero
// unconditional rows, the previous patch twice, and (unless `with_prefix` is clear) the
// prefix of dt = 0.
VelocityInputs velocity_inputs(const UnifiedCfm& cfm, std::int64_t b, std::int64_t p, double cfg, bool with_prefix) {
    VelocityInputs inputs;
    inputs.batch = static_cast<std::uint64_t>(b);
    inputs.feat_dim = kFeat;
    inputs.patch_size = static_cast<std::uint64_t>(p);
    // The first B rows are the conditional mu and the last B rows are zero, so rows 0..B-1 of any
    // estimator output are the conditional half and rows B..2B-1 the unconditional half.
    inputs.mu_in = torch::cat({random_tensor({b, 2 * kWidth}), torch::zeros({b, 2 * kWidth})}, 0);
    const torch::Tensor previous = random_tensor({b, kFeat, p});
    // Both halves get the same previous patch, so the two halves of a pass differ only in mu.
    inputs.cond_in = torch::cat({previous, previous}, 0);
    inputs.cfg = cfg;
    // The prefix is built with a step size of 0 on all 2B rows. The step-size test relies on this:
    // a call without a prefix at dt = 0 must match it.
    if (with_prefix) inputs.prefix = *cfm.estimator->prepare_prefix(inputs.mu_in, inputs.cond_in, torch::zeros({2 * b}));
    return inputs;
}

// ||a − b|| / ||b|| in float64, with b as the reference. For example, norms of 0.1 and 4 give
// 0.025, inside the 0.05 bound used below.
double relative_difference(const torch::Tensor& a, const torch::Tensor& b) {
    const torch::Tensor af = a.to(torch::kFloat64);
    const torch::Tensor bf = b.to(torch::kFloat64);
    return ((af - bf).norm() / bf.norm()).item<double>();
}

// At t = 0 every sine is 0 and every cosine is 1, so width 8 gives four zeros followed by four
// ones on each row.
TEST(SinusoidalPosEmb, SinesThenCosinesOfTheScaledTime) {
    const torch::Tensor zero = SinusoidalPosEmb::forward(8, torch::zeros({2}));
    EXPECT_TRUE(torch::equal(zero, torch::cat({torch::zeros({2, 4}), torch::ones({2, 4})}, 1)));
    // An odd width rounds its half down: 7 gives 3 frequencies, so 6 columns.
    EXPECT_EQ(SinusoidalPosEmb::forward(7, torch::zeros({1})).sizes().vec(), (std::vector<std::int64_t>{1, 6}));

    // t = 0.5 at width 8: frequencies exp(-ln(10000) i / 3) from 1 down to 1/10000.
    const torch::Tensor emb = SinusoidalPosEmb::forward(8, torch::tensor({0.5f}));
    for (int i = 0; i < 4; ++i) {
        // The time is scaled by 1000 (0.5 becomes 500), and the exponent steps over half − 1 = 3
        // intervals. Column 0 has frequency 1 and column 3 has 1/10000, so its angle is 0.05.
        const double angle = 500.0 * std::exp(-std::log(10000.0) * i / 3.0);
        EXPECT_NEAR(emb[0][i].item<double>(), std::sin(angle), 1e-4) << i;
        EXPECT_NEAR(emb[0][4 + i].item<double>(), std::cos(angle), 1e-4) << i;
    }
}

TEST(SinusoidalPosEmb, StaysInFloat32ForSixteenBitModels) {
    // 0.936807 would be 0.9375 in bfloat16: 1000 t would move by 0.7.
    const double t = static_cast<float>(0.936807);
    const torch::Tensor emb = SinusoidalPosEmb::forward(kWidth, torch::tensor({static_cast<float>(t)}));
    EXPECT_EQ(emb.scalar_type(), torch::kFloat32);
    // Column 0 has frequency 1, so it is sin(1000 t). Column kWidth / 2 is the first cosine at the
    // same frequency.
    EXPECT_NEAR(emb[0][0].item<double>(), std::sin(1000.0 * t), 1e-3);
    EXPECT_NEAR(emb[0][kWidth / 2].item<double>(), std::cos(1000.0 * t), 1e-3);
}

TEST(LocDit, PrefixCutsMuIntoTokensAndRefusesOtherWidths) {
    torch::manual_seed(21);
    auto cfm = make_cfm();
    const torch::Tensor mu = random_tensor({3, 2 * kWidth});
    auto prefix = cfm->estimator->prepare_prefix(mu, random_tensor({3, kFeat, 5}), torch::zeros({3}));
    ASSERT_TRUE(prefix) << prefix.error().message();
    // A mu row of 32 cut into 16-wide tokens gives two tokens.
    EXPECT_EQ(prefix->n_mu, 2u);
    EXPECT_EQ(prefix->cond_len, 5u);
    // mu is cut row-major: token 1 of row 1 is columns 16..31 of mu row 1.
    EXPECT_TRUE(torch::equal(prefix->mu_tokens[1][1], mu[1].narrow(0, kWidth, kWidth)));
    // Each of the 5 conditioning frames becomes one token of width H.
    EXPECT_EQ(prefix->cond_tokens.sizes().vec(), (std::vector<std::int64_t>{3, 5, kWidth}));
    EXPECT_EQ(prefix->dt_emb.sizes().vec(), (std::vector<std::int64_t>{3, kWidth}));

    // 20 is not a multiple of 16, so the prefix is refused and its error names the shape.
    auto odd = cfm->estimator->prepare_prefix(random_tensor({3, kWidth + 4}), random_tensor({3, kFeat, 5}), torch::zeros({3}));
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().message(), "LocDiT conditioning must be [rows, a multiple of 16], got [3, 20]");
}

// The decoder sees [mu tokens, time token, cond tokens, x tokens]; the velocity comes from the
// x tokens, however many cond tokens there are.
TEST(LocDit, TokenOrderAndReadOut) {
    torch::manual_seed(22);
    auto cfm = make_cfm();
    const VoxCpmLocDiTV2& dit = *cfm->estimator;
    const torch::Tensor mu = random_tensor({2, 2 * kWidth});
    const torch::Tensor cond = random_tensor({2, kFeat, 3});
    const torch::Tensor dt = torch::tensor({0.25f, 0.5f});
    const torch::Tensor x = random_tensor({2, kFeat, 2});
    const torch::Tensor t = torch::tensor({0.1f, 0.9f});
    auto prefix = dit.prepare_prefix(mu, cond, dt);
    ASSERT_TRUE(prefix);
    auto velocity = dit.forward(x, t, *prefix);
    ASSERT_TRUE(velocity) << velocity.error().message();

    // The time token is the sum of two MLPs: one over the embedding of t, one over the embedding
    // of the step size dt.
    const torch::Tensor time = dit.time_mlp->forward(SinusoidalPosEmb::forward(kWidth, t)) +
                               dit.delta_time_mlp->forward(SinusoidalPosEmb::forward(kWidth, dt));
    // The sequence holds 2 mu tokens, 1 time token, 3 cond tokens and 2 x tokens: 8 tokens in all.
    const torch::Tensor tokens = torch::cat({mu.reshape({2, 2, kWidth}), time.unsqueeze(1),
                                             dit.cond_proj->forward(cond.transpose(1, 2)),
                                             dit.in_proj->forward(x.transpose(1, 2))},
                                            1);
    // The decoder runs without a causal mask, so every token sees every other.
    auto decoded = dit.decoder->forward(tokens, false);
    ASSERT_TRUE(decoded);
    // The x tokens start after 2 + 1 + 3 = 6 earlier tokens. The two read-out tokens are projected
    // to D and transposed back to [B, D, P].
    const torch::Tensor expected = dit.out_proj->forward(decoded->hidden.narrow(1, 6, 2)).transpose(1, 2);
    EXPECT_TRUE(all_close(*velocity, expected));
}

TEST(GuidedVelocity, CfgZeroStarCombination) {
    torch::manual_seed(23);
    auto cfm = make_cfm();
    const VelocityInputs inputs = velocity_inputs(*cfm, 2, 2, 1.0, true);
    const torch::Tensor x = random_tensor({2, kFeat, 2});
    const double t = 0.7;
    // x is fed twice with the same t, so one pass yields both halves.
    auto both = cfm->estimator->forward(torch::cat({x, x}, 0), torch::full({4}, static_cast<float>(t)), *inputs.prefix);
    ASSERT_TRUE(both);
    const torch::Tensor conditional = both->narrow(0, 0, 2);
    const torch::Tensor unconditional = both->narrow(0, 2, 2);
    const torch::Tensor c = conditional.to(torch::kFloat64).reshape({2, -1});
    const torch::Tensor u = unconditional.to(torch::kFloat64).reshape({2, -1});
    // st per sequence is ⟨c, u⟩ / (⟨u, u⟩ + 1e-8) over the flattened patch, computed in float64:
    // the coefficient that projects the conditional velocity onto the unconditional one.
    const torch::Tensor st = ((c * u).sum(1) / ((u * u).sum(1) + 1e-8)).reshape({2, 1, 1}).to(torch::kFloat32);

    for (double cfg : {1.0, 0.0, 2.0}) {
        VelocityInputs with_cfg = inputs;
        with_cfg.cfg = cfg;
        auto v = cfm->estimate_velocity(with_cfg, x, t, 0.0);
        ASSERT_TRUE(v) << v.error().message();
        // Guided velocity is u·st·(1 − cfg) + c·cfg. cfg 1 gives c, cfg 0 gives st·u, and cfg 2
        // gives 2c − st·u.
        const torch::Tensor expected = unconditional * st * static_cast<float>(1.0 - cfg) + conditional * static_cast<float>(cfg);
        EXPECT_TRUE(all_close(*v, expected, 1e-5, 1e-6)) << "cfg " << cfg;
        if (cfg == 1.0) {
            // At cfg 1 the result must equal the conditional velocity exactly, not just be close
            // to it.
            EXPECT_TRUE(torch::equal(*v, conditional));
        }
    }

    // Each sequence has its own st: another sequence's rows leave it alone.
    torch::Tensor other = x.clone();
    // Only sequence 1 changes, so only its st and velocity may move.
    other[1] += 1.0f;
    const torch::Tensor a = *cfm->estimate_velocity(inputs, x, t, 0.0);
    const torch::Tensor b = *cfm->estimate_velocity(inputs, other, t, 0.0);
    EXPECT_TRUE(all_close(a[0], b[0]));
    EXPECT_FALSE(all_close(a[1], b[1]));
    // A 3-frame x against a patch size of 2 is refused instead of computed.
    EXPECT_FALSE(cfm->estimate_velocity(inputs, random_tensor({2, kFeat, 3}), t, 0.0).has_value());
}

TEST(GuidedVelocity, StepSizeMattersOnlyWithoutAPrefix) {
    torch::manual_seed(24);
    auto cfm = make_cfm();
    const VelocityInputs with_prefix = velocity_inputs(*cfm, 2, 2, 2.0, true);
    VelocityInputs without = with_prefix;
    without.prefix.reset();
    const torch::Tensor x = random_tensor({2, kFeat, 2});
    // With a prefix the step size given here (0.3) is ignored; the prefix's own dt = 0 is used.
    const torch::Tensor default_path = *cfm->estimate_velocity(with_prefix, x, 0.4, 0.3);
    EXPECT_TRUE(all_close(*cfm->estimate_velocity(with_prefix, x, 0.4, 0.0), default_path));
    // Without a prefix the prefix is built from the dt passed in, so 0 reproduces the prefix path.
    EXPECT_TRUE(all_close(*cfm->estimate_velocity(without, x, 0.4, 0.0), default_path));
    EXPECT_FALSE(all_close(*cfm->estimate_velocity(without, x, 0.4, 0.3), default_path));
}

TEST(GuidedVelocity, HalfPrecisionZeroUnconditionalVelocityStaysFinite) {
    const torch::Tensor conditional = torch::full({1, 2, 2}, 0.5f).to(torch::kHalf);
    const torch::Tensor zero = torch::zeros({1, 2, 2}, torch::kHalf);
    // With a zero unconditional velocity, st = 0 / (0 + 1e-8) = 0, so the result is 2 × 0.5 = 1 on
    // every element.
    const torch::Tensor guided = cfg_zero_star(conditional, zero, 2.0);
    EXPECT_EQ(guided.scalar_type(), torch::kHalf);
    EXPECT_TRUE(torch::equal(guided, torch::ones({1, 2, 2}, torch::kHalf)));
    // Squares beyond IEEE half range: st is still 1 for equal velocities.
    const torch::Tensor big = torch::full({1, 2, 2}, 300.0f).to(torch::kHalf);
    // 300² = 90000 exceeds the half range, yet st comes out as 1: big·1·(1 − 3) + big·3 = big.
    EXPECT_TRUE(torch::equal(cfg_zero_star(big, big, 3.0), big));
}

// The same weights in bfloat16 give finite results close to the float32 ones.
TEST(SixteenBit, BFloat16TwinStaysCloseToFloat32) {
    torch::manual_seed(25);
    const ComputeDevice bf16{c10::Device(c10::kCPU), c10::kBFloat16};
    auto cfm = make_cfm();
    // The twin holds the float32 model's weights cast to bfloat16, so any difference comes from
    // the arithmetic alone.
    auto twin = make_cfm(bf16);
    forward_test::copy_parameters(*cfm, *twin);
    // No prefix here, so dt = 0.05 reaches the time embedding.
    const VelocityInputs inputs = velocity_inputs(*cfm, 2, 2, 2.0, false);
    VelocityInputs twin_inputs = inputs;
    twin_inputs.mu_in = inputs.mu_in.to(torch::kBFloat16);
    twin_inputs.cond_in = inputs.cond_in.to(torch::kBFloat16);
    const torch::Tensor x = random_tensor({2, kFeat, 2});
    // The same t as in the embedding test, which bfloat16 would round to 0.9375.
    auto reference = cfm->estimate_velocity(inputs, x, 0.936807, 0.05);
    auto low = twin->estimate_velocity(twin_inputs, x.to(torch::kBFloat16), 0.936807, 0.05);
    ASSERT_TRUE(reference && low);
    EXPECT_EQ(low->scalar_type(), torch::kBFloat16);
    EXPECT_TRUE(torch::isfinite(low->to(torch::kFloat32)).all().item<bool>());
    // Within 5% of the float32 result, measured by norm.
    EXPECT_LT(relative_difference(*low, *reference), 0.05);

    // The MiniCPM stack gets the same check: a prompt of 4 positions fills a cache, then one token
    // is decoded.
    auto stack = forward_test::make_stack(forward_test::stack_config({}));
    auto stack_twin = forward_test::make_stack(forward_test::stack_config({}), bf16);
    forward_test::copy_parameters(*stack, *stack_twin);
    const torch::Tensor prompt = random_tensor({1, 4, 16});
    const torch::Tensor token = random_tensor({1, 16});
    auto step = [&](const MiniCpmModel& model, const ComputeDevice& device) {
        // Each model gets a cache on its own device and type, so the stored keys match the model's
        // dtype.
        auto cache = KvCache::create(2, 1, 2, 8, 4, device);
        EXPECT_TRUE(cache->prefill(model.forward(prompt.to(device.dtype), true)->kv));
        // One token is decoded at the cache's next position, reading the prefilled layers.
        return *model.forward_step(token.to(device.dtype), *cache->next_position(), cache->layers());
    };
    const torch::Tensor high = step(*stack, f32_device());
    const torch::Tensor step_low = step(*stack_twin, bf16);
    EXPECT_EQ(step_low.scalar_type(), torch::kBFloat16);
    EXPECT_LT(relative_difference(step_low, high), 0.05);
}

}  // namespace
}  // namespace tessalin
