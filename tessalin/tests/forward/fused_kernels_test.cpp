// The fused CPU loops against the libtorch expressions they replace: each step on its own, then
// whole stacks with the fused loops on and off, in float32 (tight) and bfloat16 (within its
// rounding), and independent of the thread count.

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <ATen/Parallel.h>
#include <gtest/gtest.h>
#include <torch/types.h>

#include "forward_fixtures.hpp"
#include "kernels/fused_attention.hpp"
#include "kernels/fused_elementwise.hpp"
#include "kernels/fused_guidance.hpp"
#include "kernels/fused_norm.hpp"
#include "kernels/fused_rotary.hpp"
#include "kernels/fused_rows.hpp"
#include "kernels/fused_switch.hpp"
#include "locdit/unified_cfm.hpp"
#include "minicpm4/primitives.hpp"
#include "support/thread_count.hpp"

namespace tessalin {
namespace {

using testing::ThreadCount;

using forward_test::all_close;
using forward_test::copy_parameters;
using forward_test::make_stack;
using forward_test::random_tensor;
using forward_test::stack_config;

// f32: 1e-5 relative. bf16: a few units of its 8-bit mantissa, relative to the tensor's scale.
::testing::AssertionResult matches(const torch::Tensor& fused, const torch::Tensor& plain) {
    // Differing element types fail first, so a kernel that returned float32 for bfloat16 input
    // cannot pass on tolerance.
    if (fused.scalar_type() != plain.scalar_type())
        return ::testing::AssertionFailure() << "types " << fused.scalar_type() << " and " << plain.scalar_type();
    if (fused.scalar_type() == torch::kFloat32) return all_close(fused, plain, 1e-5, 1e-6);
    // The bf16 tolerance is 1/64 relative plus max|plain|/128 absolute. For example, a tensor that
    // peaks at 40 allows about 0.31 of absolute slack on every element.
    const double scale = plain.to(torch::kFloat32).abs().max().item<double>();
    return all_close(fused, plain, 1.0 / 64, scale / 128);
}

// Each fused-step test runs once for each type in this list.
const std::vector<torch::ScalarType> kTypes{torch::kFloat32, torch::kBFloat16};

TEST(FusedKernels, NormsAndElementwiseStepsMatchTheTensorExpressions) {
    torch::manual_seed(3);
    for (const torch::ScalarType type : kTypes) {
        SCOPED_TRACE(std::string(c10::toString(type)));
        // An odd width, not a multiple of the partial-sum lanes, and rows of very different size.
        const torch::Tensor x = (random_tensor({3, 5, 37}) * torch::linspace(0.01, 40.0, 15).reshape({3, 5, 1})).to(type);
        const torch::Tensor branch = random_tensor({3, 5, 37}).to(type);
        const torch::Tensor weight = (random_tensor({37}) + 1.0).to(type);
        const float eps = 1e-5f;
        // The reference norm computes in float32 and rounds to the test type once at the end, and
        // the fused norm is held to that.
        const auto plain_norm = [&](const torch::Tensor& v) {
            const torch::Tensor vf = v.to(torch::kFloat32);
            const torch::Tensor inverse = ((vf * vf).mean(-1, true) + eps).sqrt().reciprocal();
            return (vf * inverse * weight.to(torch::kFloat32)).to(type);
        };
        EXPECT_TRUE(matches(fused_rms_norm(x, weight, eps), plain_norm(x)));
        // With no scale (a plain add) and with 0.35, the residual sum, its norm and the scaled add
        // on its own must all agree.
        for (const std::optional<double> scale : {std::optional<double>(), std::optional<double>(0.35)}) {
            const torch::Tensor sum = scale ? x + branch * *scale : x + branch;
            const ResidualNorm fused = fused_residual_rms_norm(x, branch, scale, weight, eps);
            EXPECT_TRUE(matches(fused.sum, sum));
            EXPECT_TRUE(matches(fused.normed, plain_norm(sum)));
            EXPECT_TRUE(matches(fused_scaled_add(x, branch, scale), sum));
        }
        // A transposed (non-contiguous) input reads like its contiguous copy.
        EXPECT_TRUE(matches(fused_scaled_add(x.transpose(0, 1), branch.transpose(0, 1), 2.0),
                            x.transpose(0, 1) + branch.transpose(0, 1) * 2.0));

        const torch::Tensor gate_up = (random_tensor({2, 3, 2 * 19}) * 4.0).to(type);
        const auto plain_silu = [&](const torch::Tensor& v) {
            const torch::Tensor vf = v.to(torch::kFloat32);
            return (vf * torch::sigmoid(vf)).to(type);
        };
        EXPECT_TRUE(matches(fused_silu(gate_up), plain_silu(gate_up)));
        // fused_silu_mul takes the first 19 columns of the 38-wide tensor as the gate and the next
        // 19 as the up half.
        EXPECT_TRUE(matches(fused_silu_mul(gate_up, 19), plain_silu(gate_up.narrow(-1, 0, 19)) * gate_up.narrow(-1, 19, 19)));

        // The transpose leaves a non-contiguous [4, 3, 6] view. Rows 0–1 and rows 2–3 are passed
        // as the two halves of the guidance step.
        const torch::Tensor velocity = random_tensor({4, 6, 3}).to(type).transpose(1, 2);  // as the estimator returns it
        {
            // Inside PlainElementwiseScope the switch reports the fused loops as off, so
            // cfg_zero_star gives the plain result. After the block they are on again, which is
            // checked at its end.
            PlainElementwiseScope plain;
            const torch::Tensor expected = cfg_zero_star(velocity.narrow(0, 0, 2), velocity.narrow(0, 2, 2), 2.5);
            EXPECT_FALSE(fused_elementwise_enabled());
            EXPECT_TRUE(matches(fused_cfg_zero_star(velocity.narrow(0, 0, 2), velocity.narrow(0, 2, 2), 2.5), expected));
            // The solver's form: the estimator's frame-major output, guidance and Euler step in one pass.
            const torch::Tensor frame_major = velocity.transpose(1, 2);
            const torch::Tensor state = random_tensor({2, 6, 3}).to(type);
            torch::Tensor guided = torch::empty({2, 6, 3}, type);
            torch::Tensor stepped = state.clone();
            // fused_guided_euler_step writes the guided velocity in frame-major layout into guided
            // and updates stepped in place by subtracting 0.3 times that velocity. Both must match
            // bit for bit, not just within tolerance.
            fused_guided_euler_step(frame_major, 2.5, 0.3, guided, stepped);
            EXPECT_TRUE(torch::equal(guided, fused_cfg_zero_star(velocity.narrow(0, 0, 2), velocity.narrow(0, 2, 2), 2.5).transpose(1, 2)));
            EXPECT_TRUE(torch::equal(stepped, state - guided * 0.3));
        }
        EXPECT_TRUE(fused_elementwise_enabled());
    }
}

// a and b agree: NaN at the same places, the same infinities, finite values within rtol of b
// (and 1e-30 absolute, for the values that underflow).
::testing::AssertionResult close_with_specials(const torch::Tensor& a, const torch::Tensor& b, double rtol) {
    // Both sides are compared in float64, so the check's own arithmetic adds no rounding.
    const torch::Tensor af = a.to(torch::kFloat64);
    const torch::Tensor bf = b.to(torch::kFloat64);
    if (!torch::equal(af.isnan(), bf.isnan())) return ::testing::AssertionFailure() << "NaN at other places";
    const torch::Tensor inf = bf.isinf();
    if (!torch::equal(af.isinf(), inf) || !torch::equal(af.masked_select(inf), bf.masked_select(inf)))
        return ::testing::AssertionFailure() << "other infinities";
    const torch::Tensor finite = bf.isfinite();
    // The excess is the error beyond rtol·|b| + 1e-30 at finite places. For example, with b = 2, a
    // = 2.00001 and rtol 1e-6, the excess is about 8e-6, so the check fails.
    const torch::Tensor excess = ((af - bf).abs() - (bf.abs() * rtol + 1e-30)).masked_select(finite);
    if (excess.numel() == 0 || excess.max().item<double>() <= 0.0) return ::testing::AssertionSuccess();
    // NaN differences are zeroed before argmax, so the reported index is the worst finite miss.
    const std::int64_t worst = ((af - bf).abs() - bf.abs() * rtol).nan_to_num(0.0).argmax().item<std::int64_t>();
    return ::testing::AssertionFailure() << "at " << worst << ": " << af[worst].item<double>() << " against "
                                         << bf[worst].item<double>();
}

// The typed element pointer is taken without any check, so the tensor must be contiguous and of
// the matching element type.
template <typename E>
E* elements(const torch::Tensor& t) {
    return static_cast<E*>(t.data_ptr());
}

// The vectorized row loops in every instruction set this processor runs: SiLU over the whole f32
// range (where e^x overflows and underflows, at infinities and NaN) against the tensor library's
// x * sigmoid(x); the gated product, the scaled add, the residual norm, the rotation and one
// query's attention against the portable build, which the other tests hold to the tensor expressions. Every build gives the
// same bits.
TEST(FusedKernels, RowLoopsOfEveryInstructionSetAgree) {
    using kernels::KernelIsa;
    torch::manual_seed(9);
    const float inf = std::numeric_limits<float>::infinity();
    const torch::Tensor specials = torch::tensor({0.0f, -0.0f, 1e-30f, -1e-30f, 88.5f, 88.8f, 89.0f, -87.2f, -87.5f,
                                                  -88.8f, -104.0f, 200.0f, -200.0f, inf, -inf,
                                                  std::numeric_limits<float>::quiet_NaN()});
    // The input is 2001 evenly spaced points over [-120, 120], then 333 random values scaled by 4,
    // then the 16 specials, so n = 2350.
    const torch::Tensor x = torch::cat({torch::linspace(-120.0, 120.0, 2001), random_tensor({333}) * 4.0, specials});
    const std::int64_t n = x.numel();
    const torch::Tensor up = random_tensor({n});
    const torch::Tensor angles = random_tensor({n}) * 3.0;
    const torch::Tensor angles_cos = angles.cos();
    const torch::Tensor angles_sin = angles.sin();
    // The portable loops always run. AVX2 and AVX-512 join only where the processor supports them,
    // and with neither there is no other set to compare against.
    std::vector<KernelIsa> sets{KernelIsa::Portable};
    for (const KernelIsa isa : {KernelIsa::Avx2, KernelIsa::Avx512})
        if (kernels::isa_supported(isa)) sets.push_back(isa);
    for (const torch::ScalarType type : kTypes) {
        const bool bf16 = type == torch::kBFloat16;
        const torch::Tensor xt = x.to(type);
        const torch::Tensor ut = up.to(type);
        const torch::Tensor xf = xt.to(torch::kFloat32);
        const torch::Tensor expected_silu = (xf * torch::sigmoid(xf)).to(type);
        // The gains are float32 whatever the element type, to match the float weight pointer that
        // normalise takes.
        const torch::Tensor weight = (random_tensor({n}) + 1.0).to(torch::kFloat32);
        std::vector<torch::Tensor> results;
        std::vector<torch::Tensor> attentions;
        for (const KernelIsa isa : sets) {
            SCOPED_TRACE(std::string(c10::toString(type)) + " " + std::string(kernels::isa_name(isa)));
            torch::Tensor silu = torch::empty_like(xt);
            torch::Tensor gated = torch::empty_like(xt);
            torch::Tensor added = torch::empty_like(xt);
            torch::Tensor sum = torch::empty_like(xt);
            torch::Tensor normed = torch::empty_like(xt);
            torch::Tensor rotated = torch::empty_like(xt);
            // One query against 36 key and value rows of 64 read from the finite inputs, the last
            // row past the visible keys and every fifth one padded away.
            constexpr std::int64_t kKeys = 36;
            constexpr std::int64_t kWidth = 64;
            torch::Tensor attended = torch::empty({kWidth}, type);
            // run takes one type's table of row loops and a null pointer whose pointee type names
            // the element type E.
            const auto run = [&](const auto& loops, auto tag) {
                using E = std::remove_pointer_t<decltype(tag)>;
                loops.silu(elements<E>(xt), elements<E>(silu), n);
                loops.silu_mul(elements<E>(xt), elements<E>(ut), elements<E>(gated), n);
                loops.scaled_add(elements<E>(ut), elements<E>(xt), true, 0.35f, elements<E>(added), n);
                std::vector<float> row(static_cast<std::size_t>(n));
                // NaN becomes 0 and ±infinity becomes ±1, so the residual, norm and attention
                // steps see finite inputs only.
                const torch::Tensor finite_x = xt.nan_to_num(0.0, 1.0, -1.0);
                // The residual row writes the sum into sum and a float row, which normalise then
                // turns into normed using the gains and eps 1e-5.
                loops.residual_row(elements<E>(ut), elements<E>(finite_x), false, 1.0f, elements<E>(sum), row.data(), n);
                loops.normalise(row.data(), weight.data_ptr<float>(), n, 1e-5f, elements<E>(normed));
                loops.rotate_half(elements<E>(xt), angles_cos.data_ptr<float>(), angles_sin.data_ptr<float>(), n,
                                  elements<E>(rotated));
                // The query is 64 finite values starting at index 2000, scaled by 0.05 and made
                // contiguous so its float pointer can be read directly.
                const torch::Tensor query = (finite_x.narrow(0, 2000, kWidth).to(torch::kFloat32) * 0.05).contiguous();
                // Keys 4, 9, 14, 19, 24, 29 and 34 are padded, seven of the 36 keys.
                const torch::Tensor padding = torch::arange(kKeys) % 5 == 4;
                const kernels::AttentionRow<E> attention{query.data_ptr<float>(), elements<E>(finite_x), kWidth,
                                                         elements<E>(ut), kWidth, kKeys, kWidth, 0.125f, kKeys - 1,
                                                         padding.data_ptr<bool>(), 1};
                std::vector<float> scores(kKeys);
                std::vector<float> sums(kWidth);
                loops.attend_row(attention, scores.data(), sums.data(), elements<E>(attended));
            };
            // bf16 elements are handled as uint16_t bit patterns, and f32 elements as float.
            if (bf16)
                run(kernels::fused_row_loops_bf16(isa), static_cast<std::uint16_t*>(nullptr));
            else
                run(kernels::fused_row_loops_f32(isa), static_cast<float*>(nullptr));
            // bf16 may land one unit of its 8-bit mantissa away where the f32 values straddle a rounding point.
            EXPECT_TRUE(close_with_specials(silu, expected_silu, bf16 ? 1.0 / 128 : 1e-6));
            // The six row results are stacked for each set, so every later set is compared with
            // the portable one in a single equality.
            results.push_back(torch::stack({silu, gated, added, sum, normed, rotated}));
            attentions.push_back(attended);
        }
        for (std::size_t i = 1; i < results.size(); ++i) {
            // NaN is mapped to 7 on both sides because NaN never equals NaN. Any other difference,
            // even in one bit, fails.
            EXPECT_TRUE(torch::equal(results[i].nan_to_num(7.0), results[0].nan_to_num(7.0)))
                << c10::toString(type) << " " << kernels::isa_name(sets[i]);
            EXPECT_TRUE(torch::equal(attentions[i], attentions[0]))
                << c10::toString(type) << " " << kernels::isa_name(sets[i]);
        }
    }
}

TEST(FusedKernels, SplitHeadsRotatesQueriesAndKeysAndCopiesValues) {
    torch::manual_seed(4);
    // Queries have 4 heads and keys and values 2 heads each, all 6 wide, so the packed qkv row is
    // (4 + 2·2)·6 = 48 wide.
    const std::int64_t b = 2, s = 3, heads = 4, kv_heads = 2, d = 6;
    const torch::Tensor cos = torch::rand({s, d}) + 0.5;
    const torch::Tensor sin = torch::rand({s, d}) - 0.5;
    for (const torch::ScalarType type : kTypes) {
        for (const bool rotary : {true, false}) {
            SCOPED_TRACE(std::string(c10::toString(type)) + (rotary ? " rotary" : " plain"));
            const torch::Tensor qkv = random_tensor({b, s, (heads + 2 * kv_heads) * d}).to(type);
            torch::Tensor q_ref = qkv.narrow(-1, 0, heads * d).reshape({b, s, heads, d}).transpose(1, 2);
            torch::Tensor k_ref = qkv.narrow(-1, heads * d, kv_heads * d).reshape({b, s, kv_heads, d}).transpose(1, 2);
            const torch::Tensor v_ref =
                qkv.narrow(-1, (heads + kv_heads) * d, kv_heads * d).reshape({b, s, kv_heads, d}).transpose(1, 2);
            // The reference rotates queries and keys with the shared cos and sin tables, and
            // values are not rotated.
            if (rotary) std::tie(q_ref, k_ref) = apply_rotary_pos_emb(q_ref, k_ref, cos, sin);

            // Keys and values land in a view of a wider cache, positions 2..4 of 6.
            const torch::Tensor cache_k = torch::zeros({b, kv_heads, 6, d}, type);
            const torch::Tensor cache_v = torch::zeros({b, kv_heads, 6, d}, type);
            torch::Tensor q = torch::empty({b, heads, s, d}, type);
            // k and v are strided views into a 6-position cache starting at position 2, so the
            // kernel has to write through their strides.
            torch::Tensor k = cache_k.narrow(2, 2, s);
            torch::Tensor v = cache_v.narrow(2, 2, s);
            fused_split_heads(qkv, HeadCounts{heads, kv_heads, d}, rotary ? cos : torch::Tensor(),
                              rotary ? sin : torch::Tensor(), q, k, v);
            EXPECT_TRUE(matches(q, q_ref));
            EXPECT_TRUE(matches(k, k_ref));
            EXPECT_TRUE(torch::equal(v, v_ref));
            // Positions 0–1 of cache_k and position 5 of cache_v must stay zero, showing that the
            // writes did not leave the view.
            EXPECT_EQ(cache_k.narrow(2, 0, 2).count_nonzero().item<std::int64_t>(), 0);
            EXPECT_EQ(cache_v.narrow(2, 5, 1).count_nonzero().item<std::int64_t>(), 0);
        }
    }
}

// softmax(q k^T * scale) v over the expanded key/value heads, hidden keys at -inf.
torch::Tensor plain_attention(const torch::Tensor& q, const torch::Tensor& k, const torch::Tensor& v, double scale,
                              const torch::Tensor& hidden) {
    // rep query heads share each key/value head, and repeat_kv expands k and v so that plain
    // matmuls line up.
    const std::uint64_t rep = static_cast<std::uint64_t>(q.size(1) / k.size(1));
    torch::Tensor scores = torch::matmul(q, repeat_kv(k, rep).transpose(-2, -1)) * scale;
    // hidden is true where a key is masked, and the softmax then gives that key zero weight.
    scores = scores.masked_fill(hidden, -std::numeric_limits<double>::infinity());
    const torch::Tensor o = torch::matmul(torch::softmax(scores, -1), repeat_kv(v, rep));
    // The result goes back to [batch, queries, heads·d], with the heads joined for each query.
    return o.transpose(1, 2).reshape({q.size(0), q.size(2), q.size(1) * q.size(3)});
}

TEST(FusedKernels, AttentionMatchesTheMaskedSoftmaxWhateverTheThreadCount) {
    torch::manual_seed(5);
    struct Case {
        const char* name;
        std::int64_t queries;
        std::int64_t keys;
        bool causal;
        bool padding;
    };
    const std::vector<Case> cases{
        {"every key", 5, 5, false, false},
        {"causal", 5, 5, true, false},
        {"one query over a padded cache", 1, 7, false, true},
    };
    const std::int64_t b = 2, heads = 4, kv_heads = 2, d = 8;
    const double scale = 1.0 / std::sqrt(static_cast<double>(d));
    // Half has no row loops: it takes the scalar fallback, held to the f32 expression on its inputs.
    for (const torch::ScalarType type : {torch::kFloat32, torch::kBFloat16, torch::kHalf}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c10::toString(type)) + " " + c.name);
            const torch::Tensor q = (random_tensor({b, heads, c.queries, d}) * 2.0).to(type);
            // Keys and values as views of a wider cache.
            const torch::Tensor k = (random_tensor({b, kv_heads, c.keys + 2, d}) * 2.0).to(type).narrow(2, 0, c.keys);
            const torch::Tensor v = random_tensor({b, kv_heads, c.keys + 2, d}).to(type).narrow(2, 0, c.keys);
            AttentionMasking masking{c.causal, torch::Tensor()};
            torch::Tensor hidden = torch::zeros({b, 1, c.queries, c.keys}, torch::kBool);
            // triu(1) hides every key after its query, broadcast over batch and heads.
            if (c.causal) hidden |= torch::ones({c.queries, c.keys}, torch::kBool).triu(1).reshape({1, 1, c.queries, c.keys});
            if (c.padding) {
                // The mask has an extra batch row and three extra key columns. Batch 1 hides keys
                // 2–4, and the reference applies only the mask's top-left [b, keys] corner.
                masking.padding = torch::zeros({b + 1, c.keys + 3}, torch::kBool);  // wider than needed
                masking.padding[1].narrow(0, 2, 3).fill_(true);
                hidden |= masking.padding.narrow(0, 0, b).narrow(1, 0, c.keys).reshape({b, 1, 1, c.keys});
            }
            const torch::Tensor all_hidden = hidden.expand({b, heads, c.queries, c.keys});
            const torch::Tensor expected =
                type == torch::kHalf
                    ? plain_attention(q.to(torch::kFloat32), k.to(torch::kFloat32), v.to(torch::kFloat32), scale, all_hidden)
                          .to(type)
                    : plain_attention(q, k, v, scale, all_hidden);
            // The one-thread result is the baseline. The four-thread run must equal it exactly, so
            // splitting the work across threads must not change a single bit.
            torch::Tensor one_thread;
            {
                ThreadCount threads(1);
                one_thread = fused_attention(q, k, v, scale, masking);
            }
            EXPECT_TRUE(matches(one_thread, expected));
            ThreadCount threads(4);
            EXPECT_TRUE(torch::equal(fused_attention(q, k, v, scale, masking), one_thread));
        }
    }
}

// The stack with the fused loops against the same stack with the plain libtorch expressions: full
// passes causal and not (short and beyond the fused attention's query count), and decode steps
// with a padding mask.
TEST(FusedKernels, StacksAgreeWithThePlainExpressions) {
    torch::manual_seed(6);
    for (const torch::ScalarType type : kTypes) {
        for (const bool rope : {true, false}) {
            SCOPED_TRACE(std::string(c10::toString(type)) + (rope ? " rope" : " no rope"));
            // The designated initializers leave mup at its default of true.
            MiniCpm4Config config = stack_config({.heads = 4, .kv_heads = 2, .layers = 2, .rope = rope});
            // The position count is raised from 16 so the longer pass below fits.
            config.max_position_embeddings = 96;
            // The reference is a float32 stack with random weights. The stack of the test type
            // receives converted copies of those weights, so both stacks start from the same
            // values.
            auto reference = make_stack(config);
            ASSERT_TRUE(reference);
            const ComputeDevice device{c10::Device(c10::kCPU), type};
            auto stack = MiniCpmModel::create(config, device);
            ASSERT_TRUE(stack);
            // Every parameter is given an initial value first, and the copy below then overwrites
            // it.
            initialize_unloaded_parameters(**stack, [](const std::string&) { return false; });
            copy_parameters(*reference, **stack);
            const MiniCpmModel& model = **stack;

            // The two lengths are 6 positions and kFusedAttentionMaxQueries + 3, which is beyond
            // the fused attention's query count, so both paths of the full pass run.
            for (const std::int64_t s : {std::int64_t{6}, kFusedAttentionMaxQueries + 3}) {
                const torch::Tensor x = random_tensor({2, s, 16}).to(type);
                for (const bool causal : {true, false}) {
                    SCOPED_TRACE("positions " + std::to_string(s) + (causal ? " causal" : " every position"));
                    auto fused = model.forward(x, causal);
                    std::optional<MiniCpmOutput> plain;
                    {
                        PlainElementwiseScope scope;
                        // The plain pass runs the libtorch expressions on the same weights and
                        // input.
                        plain = *model.forward(x, causal);
                    }
                    ASSERT_TRUE(fused);
                    EXPECT_TRUE(matches(fused->hidden, plain->hidden));
                    // Only the last layer's key/value outputs are compared.
                    EXPECT_TRUE(matches(fused->kv.back().k, plain->kv.back().k));
                    EXPECT_TRUE(matches(fused->kv.back().v, plain->kv.back().v));
                }
            }

            // Each path gets its own cache, and both are prefilled from the same 5-token prompt
            // pass.
            auto fused_cache = KvCache::create(2, 2, 2, 12, 4, device);
            auto plain_cache = KvCache::create(2, 2, 2, 12, 4, device);
            ASSERT_TRUE(fused_cache && plain_cache);
            const torch::Tensor prompt = random_tensor({2, 5, 16}).to(type);
            ASSERT_TRUE(fused_cache->prefill(model.forward(prompt, true)->kv));
            ASSERT_TRUE(plain_cache->prefill(model.forward(prompt, true)->kv));
            // Batch row 1 hides columns 2–4 of the 12-wide mask for every decode step.
            torch::Tensor mask = torch::zeros({2, 12}, torch::kBool);
            mask[1].narrow(0, 2, 3).fill_(true);
            for (int step = 0; step < 3; ++step) {
                const torch::Tensor token = random_tensor({2, 16}).to(type);
                // Both caches advance their position counter in step, so the two paths write at
                // the same position; only the fused cache's value is used.
                const std::uint64_t position = *fused_cache->next_position();
                (void)plain_cache->next_position();
                auto fused = model.forward_step(token, position, fused_cache->layers(), mask);
                std::optional<torch::Tensor> plain;
                {
                    PlainElementwiseScope scope;
                    plain = *model.forward_step(token, position, plain_cache->layers(), mask);
                }
                ASSERT_TRUE(fused);
                EXPECT_TRUE(matches(*fused, *plain)) << "step " << step;
                // The second layer's cached keys are compared after each step, so the cache
                // contents must agree as well as the outputs.
                EXPECT_TRUE(matches(fused_cache->layers()[1].k, plain_cache->layers()[1].k)) << "step " << step;
            }
        }
    }
}

}  // namespace
}  // namespace tessalin
