// The full-sequence pass of the MiniCPM4 stack against a plain head-by-head reference, and its
// causality.

#include <gtest/gtest.h>
#include <torch/types.h>

#include "forward_fixtures.hpp"
#include "minicpm4/primitives.hpp"

namespace tessalin {
namespace {

using forward_test::all_close;
using forward_test::make_stack;
using forward_test::random_tensor;
using forward_test::reference_stack;
using forward_test::stack_config;
using forward_test::StackShape;

struct StackCase {
    const char* name;
    StackShape shape;
    // Lets gtest print the case by its name instead of its bytes.
    friend void PrintTo(const StackCase& c, std::ostream* out) { *out << c.name; }
};

class StackMatchesReference : public testing::TestWithParam<StackCase> {};

// Causal calls take the direct form; non-causal calls with n_rep >= 2 the grouped form.
TEST_P(StackMatchesReference, CausalAndNot) {
    torch::manual_seed(3);
    const StackShape shape = GetParam().shape;
    auto stack = make_stack(stack_config(shape));
    ASSERT_TRUE(stack);
    const torch::Tensor x = random_tensor({2, 5, 16});
    for (bool causal : {true, false}) {
        auto out = stack->forward(x, causal);
        ASSERT_TRUE(out) << out.error().message();
        // Compared with the head-by-head reference at 1e-5 relative and absolute tolerance, for
        // both causal and non-causal passes.
        EXPECT_TRUE(all_close(out->hidden, reference_stack(*stack, x, causal), 1e-5, 1e-5)) << "causal " << causal;
        ASSERT_EQ(out->kv.size(), shape.layers);
        for (const KvPair& pair : out->kv) {
            // Keys and values are returned per layer as [batch 2, kv heads, 5 positions, 4].
            const std::vector<std::int64_t> expected{2, static_cast<std::int64_t>(shape.kv_heads), 5, 4};
            EXPECT_EQ(pair.k.sizes().vec(), expected);
            EXPECT_EQ(pair.v.sizes().vec(), expected);
        }
    }
}

// Field order is heads, kv_heads, layers, rope, mup. The n_rep values are 4/2 = 2, 8/2 = 4 and 2/2
// = 1; the last two cases turn off rope and muP.
INSTANTIATE_TEST_SUITE_P(
    Shapes, StackMatchesReference,
    testing::Values(StackCase{"grouped_n_rep_2", {4, 2, 2, true, true}}, StackCase{"grouped_n_rep_4", {8, 2, 1, true, true}},
                    StackCase{"plain_heads", {2, 2, 2, true, true}}, StackCase{"no_rope", {4, 2, 1, false, true}},
                    StackCase{"no_mup", {4, 1, 2, true, false}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Stack, CausalOutputsIgnoreLaterPositions) {
    torch::manual_seed(4);
    auto stack = make_stack(stack_config({}));
    ASSERT_TRUE(stack);
    const torch::Tensor x = random_tensor({1, 6, 16});
    torch::Tensor changed = x.clone();
    // Only position 4 changes.
    changed[0][4] += 1.0f;
    for (bool causal : {true, false}) {
        const torch::Tensor a = stack->forward(x, causal)->hidden;
        const torch::Tensor b = stack->forward(changed, causal)->hidden;
        // With the mask, positions 0..3 stay bit-identical; without it they all change.
        EXPECT_EQ(torch::equal(a.narrow(1, 0, 4), b.narrow(1, 0, 4)), causal) << "causal " << causal;
        // Positions 4 and 5 see the changed input either way.
        EXPECT_FALSE(torch::equal(a.narrow(1, 4, 2), b.narrow(1, 4, 2)));
    }
    // A single position attends to itself only, with or without the mask.
    const torch::Tensor one = x.narrow(1, 0, 1);
    EXPECT_TRUE(all_close(stack->forward(one, true)->hidden, stack->forward(one, false)->hidden));
}

TEST(Stack, ReturnsTheKeysAfterRotationAndTheValuesAsProjected) {
    torch::manual_seed(5);
    for (bool rope : {true, false}) {
        auto stack = make_stack(stack_config({.heads = 4, .kv_heads = 2, .layers = 1, .rope = rope}));
        ASSERT_TRUE(stack);
        const torch::Tensor x = random_tensor({1, 3, 16});
        auto out = stack->forward(x, true);
        ASSERT_TRUE(out);
        const auto& layer = stack->layer(0);
        // The fused projection's columns are laid out as 16 for queries, 8 for keys (2 heads × 4)
        // from column 16, and 8 for values from column 24.
        const torch::Tensor qkv = layer.self_attn->qkv_proj->forward(layer.input_layernorm->forward(x));
        torch::Tensor keys = qkv.narrow(-1, 16, 8).reshape({1, 3, 2, 4}).transpose(1, 2);
        const torch::Tensor values = qkv.narrow(-1, 24, 8).reshape({1, 3, 2, 4}).transpose(1, 2);
        if (rope) {
            const RotaryRows rows = stack->rope->select(torch::arange(3, torch::kLong));
            // Keys are passed in both slots, and only the rotated second result is kept.
            keys = apply_rotary_pos_emb(keys, keys, rows.cos, rows.sin).second;
        }
        // The cache receives keys after rotation but values exactly as projected.
        EXPECT_TRUE(all_close(out->kv[0].k, keys)) << "rope " << rope;
        EXPECT_TRUE(all_close(out->kv[0].v, values)) << "rope " << rope;
    }
}

TEST(Stack, RefusesInputsOfAnotherShapeAndSequencesBeyondTheRotaryTables) {
    auto stack = make_stack(stack_config({}));
    ASSERT_TRUE(stack);
    // 16 positions fit the 16-row tables, and 17 do not.
    auto longest = stack->forward(random_tensor({1, 16, 16}), true);
    EXPECT_TRUE(longest.has_value());
    auto too_long = stack->forward(random_tensor({1, 17, 16}), true);
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error().message(),
              "a sequence of 17 positions does not fit the rotary tables of 16 positions (max_position_embeddings)");
    // A 2-D input and an input width of 8 instead of 16 are refused.
    EXPECT_FALSE(stack->forward(random_tensor({2, 16}), true).has_value());
    EXPECT_FALSE(stack->forward(random_tensor({1, 2, 8}), false).has_value());

    // Without rotary tables the length is not bounded by them.
    auto plain = make_stack(stack_config({.rope = false}));
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->forward(random_tensor({1, 17, 16}), true).has_value());
}

}  // namespace
}  // namespace tessalin
