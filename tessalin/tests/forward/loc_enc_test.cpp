// The patch feature encoder: one vector per patch, read at the summary token.

#include <gtest/gtest.h>
#include <torch/types.h>

#include "forward_fixtures.hpp"
#include "voxcpm2/model/loc_enc.hpp"

namespace tessalin {
namespace {

using forward_test::all_close;
using forward_test::f32_device;
using forward_test::random_tensor;

// Builds a stack from the test config and wraps it in the encoder. It then randomizes the weights
// so outputs depend on the input.
std::shared_ptr<VoxCpmLocEnc> make_encoder() {
    auto stack = MiniCpmModel::create(forward_test::stack_config({}), f32_device(), "encoder_config");
    EXPECT_TRUE(stack);
    auto encoder = std::make_shared<VoxCpmLocEnc>(3, *stack, f32_device());
    forward_test::randomize(*encoder);
    return encoder;
}

TEST(PatchEncoder, EachRowDependsOnItsOwnPatchOnly) {
    torch::manual_seed(11);
    auto encoder = make_encoder();
    // Two sequences of three patches, each patch 2 by 3, give one 16-wide output per patch.
    torch::Tensor x = random_tensor({2, 3, 2, 3});
    x[1][2] = x[0][0];  // the same frames at another sequence and position
    // The zeroed patch must still give a nonzero output.
    x[0][1].zero_();
    auto out = encoder->forward(x);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->sizes().vec(), (std::vector<std::int64_t>{2, 3, 16}));
    EXPECT_TRUE(all_close((*out)[1][2], (*out)[0][0]));
    EXPECT_GT((*out)[0][1].abs().sum().item<float>(), 0.0f);  // the summary token carries through

    torch::Tensor changed = x.clone();
    changed[1][0][1][2] += 1.0f;
    auto again = encoder->forward(changed);
    ASSERT_TRUE(again);
    // The result marks each (sequence, patch) whose 16 outputs changed at all. Only sequence 1,
    // patch 0 was edited, so only it may move.
    const torch::Tensor moved = ((*again - *out).abs().sum(-1) > 0);
    torch::Tensor expected = torch::zeros({2, 3}, torch::kBool);
    expected[1][0] = true;
    EXPECT_TRUE(torch::equal(moved, expected));

    // One patch per sequence, as during generation.
    auto single = encoder->forward(x.narrow(1, 2, 1));
    ASSERT_TRUE(single);
    EXPECT_TRUE(all_close(*single, out->narrow(1, 2, 1)));
}

TEST(PatchEncoder, SummaryTokenGoesFirstAndIsReadBack) {
    torch::manual_seed(12);
    auto encoder = make_encoder();
    const torch::Tensor x = random_tensor({1, 1, 2, 3});
    // The reference puts the summary token before the patch's two projected frames, runs them
    // without a causal mask and takes output row 0.
    const torch::Tensor tokens = torch::cat({encoder->special_token[0][0], encoder->in_proj->forward(x[0][0])}, 0);
    auto reference = encoder->encoder->forward(tokens.unsqueeze(0), false);
    ASSERT_TRUE(reference);
    auto out = encoder->forward(x);
    ASSERT_TRUE(out);
    EXPECT_TRUE(all_close((*out)[0][0], reference->hidden[0][0]));
    // A three-dimensional input is refused.
    EXPECT_FALSE(encoder->forward(random_tensor({1, 2, 3})).has_value());
}

}  // namespace
}  // namespace tessalin
