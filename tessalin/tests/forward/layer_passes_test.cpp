// A decoder layer over a whole sequence in few passes (each norm made as the next product reads
// its rows, the SiLU gate as the down product reads them, the residual adds as the products store
// their outputs) gives the bits of the separate steps: a LocDiT pass of two rows of 11 tokens on
// the panel copies, and a causal prompt of more rows than the row kernel takes on the weights
// themselves, in float32 and bfloat16.

#include <c10/core/InferenceMode.h>
#include <gtest/gtest.h>
#include <torch/types.h>

#include "forward_fixtures.hpp"
#include "kernels/fused_elementwise.hpp"
#include "kernels/fused_norm.hpp"
#include "minicpm4/layers.hpp"

namespace tessalin {
namespace {

using forward_test::make_stack;
using forward_test::stack_config;

// The layer's steps one by one, each on its own fused loop or product.
torch::Tensor separate_steps(const MiniCpmDecoderLayer& layer, const torch::Tensor& h,
                             const std::optional<RotaryRows>& rows, bool causal) {
    const MiniCpmAttention& attention = *layer.self_attn;
    const torch::Tensor qkv = attention.qkv_proj->forward(layer.input_layernorm->forward(h));
    const AttendedHeads attended = attention.attend(qkv, rows, causal);
    const MiniCpmRmsNorm& norm = *layer.post_attention_layernorm;
    const ResidualNorm sum = fused_residual_rms_norm(h, attention.o_proj->forward(attended.heads), layer.residual_scale,
                                                     norm.weight, static_cast<float>(norm.eps));
    const torch::Tensor gate_up = layer.mlp->gate_up_proj->forward(sum.normed);
    const auto width = static_cast<std::int64_t>(layer.mlp->intermediate_size);
    return fused_scaled_add(sum.sum, layer.mlp->down_proj->forward(fused_silu_mul(gate_up, width)), layer.residual_scale);
}

struct PassCase {
    const char* what;
    std::int64_t batch, tokens;
    bool causal;
    bool copies;  // the layers keep panel copies (as the LocDiT's and the patch encoder's do)
};

TEST(DecoderLayerPasses, FewPassesGiveTheBitsOfTheSeparateSteps) {
    c10::InferenceMode inference;
    torch::manual_seed(29);
    const PassCase cases[] = {
        {"LocDiT pass", 2, 11, false, true},
        {"prompt", 1, 150, true, false},
    };
    for (const auto type : {torch::kFloat32, torch::kBFloat16}) {
        for (const PassCase& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.what << (type == torch::kBFloat16 ? " bf16" : " f32"));
            MiniCpm4Config config = stack_config({});
            config.max_position_embeddings = 160;
            auto stack = make_stack(config, ComputeDevice{c10::Device(c10::kCPU), type});
            ASSERT_NE(stack, nullptr);
            if (c.copies) keep_panel_copies(*stack, 1);
            const torch::Tensor h = torch::randn({c.batch, c.tokens, 16}).to(type);
            const std::optional<RotaryRows> rows =
                RotaryRows{stack->rope->cos.narrow(0, 0, c.tokens), stack->rope->sin.narrow(0, 0, c.tokens)};
            for (std::size_t l = 0; l < config.num_hidden_layers; ++l) {
                const MiniCpmDecoderLayer& layer = stack->layer(l);
                const DecoderLayerOutput out = layer.forward(h, rows, c.causal);
                EXPECT_TRUE(torch::equal(out.hidden, separate_steps(layer, h, rows, c.causal))) << "layer " << l;
                EXPECT_EQ(out.kv.k.size(2), c.tokens);
            }
        }
    }
}

}  // namespace
}  // namespace tessalin
