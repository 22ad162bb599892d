// Parameters without checkpoint values get the initial values of their layer kind, and only those.

#include <cmath>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>
#include <torch/types.h>

#include "tree_configs.hpp"
#include "voxcpm2/model/voxcpm2_model.hpp"

namespace tessalin {
namespace {

// Finds the name in the model's parameter map and returns it converted to float32, so the
// comparisons with 7.0 and the bounds below do not depend on the stored type. An absent name
// records a failure and returns a one-element zero tensor so the test can go on.
torch::Tensor parameter(const VoxCpm2Model& model, const std::string& name) {
    const auto all = model.named_parameters();
    const torch::Tensor* found = all.find(name);
    if (found == nullptr) {
        ADD_FAILURE() << "no parameter " << name;
        return torch::zeros({1});
    }
    return found->to(torch::kFloat32);
}

TEST(InitializeUnloadedParameters, DrawsOnlyWhatNoCheckpointSupplied) {
    auto config = tree_test::small_config();
    config.audio_vae_config.reset();  // the default VAE has conditioning tables of 4 x 2048
    auto built = VoxCpm2Model::build(config, ComputeDevice::cpu());
    ASSERT_TRUE(built.has_value()) << built.error().message();
    auto& model = **built;

    // These names stand for parameters a checkpoint already supplied. They are filled with 7.0
    // below, which lies far outside the uniform bounds checked later, so any redraw would show.
    const std::unordered_set<std::string> applied{"base_lm.layers.0.self_attn.qkv_proj.weight",
                                                  "base_lm.embed_tokens.weight", "stop_proj.bias"};
    {
        // The in-place fills run under NoGradGuard so autograd does not record them.
        torch::NoGradGuard no_grad;
        model.base_lm->layer(0).self_attn->qkv_proj->weight.fill_(7.0);
        model.base_lm->embed_tokens->weight.fill_(7.0);
        model.stop_proj->bias.fill_(7.0);
    }
    // Snapshot taken before initialization, because the special token must come out of the call
    // unchanged.
    const torch::Tensor special_token_before = parameter(model, "feat_encoder.special_token").clone();
    ASSERT_TRUE(model.initialize_unloaded_parameters(applied).has_value());

    for (const auto& name : applied) {
        EXPECT_TRUE(torch::all(parameter(model, name) == 7.0).item<bool>()) << name;
    }

    // Kaiming-uniform within 1/sqrt(fan_in) (allowing the bfloat16 rounding), and spread out.
    struct Uniform {
        const char* name;
        double fan_in;
    };
    for (const Uniform& u : {Uniform{"base_lm.layers.1.mlp.down_proj.weight", 48},
                             Uniform{"base_lm.layers.0.self_attn.o_proj.weight", 32},
                             Uniform{"stop_proj.weight", 32}, Uniform{"fusion_concat_proj.bias", 64},
                             Uniform{"audio_vae.decoder.blocks.0.up.conv.weight", 1024 * 16},
                             Uniform{"audio_vae.encoder.blocks.1.down.conv.weight", 256 * 10}}) {
        const torch::Tensor values = parameter(model, u.name);
        // Example: fan_in 48 gives a bound of 1/sqrt(48) ≈ 0.1443. The upper check allows 1/128
        // more for bfloat16 rounding (≈ 0.1454). The lower check needs the largest magnitude above
        // ≈ 0.0722, which shows a real draw rather than zeros or a tiny range.
        const double bound = 1.0 / std::sqrt(u.fan_in);
        const double largest = values.abs().max().item<double>();
        EXPECT_LE(largest, bound * (1.0 + 1.0 / 128)) << u.name;
        EXPECT_GT(largest, bound / 2) << u.name;
    }

    // Normal tables: mean near 0, deviation near 1.
    const torch::Tensor table = parameter(model, "audio_vae.decoder.sr_cond_layers.0.scale_embed.weight");
    // A tolerance of 0.1 on both statistics leaves room for sampling noise in a small table.
    EXPECT_NEAR(table.mean().item<double>(), 0.0, 0.1);
    EXPECT_NEAR(table.std().item<double>(), 1.0, 0.1);

    // Values set at construction stay: norm weights and Snake alphas are ones, the special
    // token keeps its construction draw.
    EXPECT_TRUE(torch::all(parameter(model, "base_lm.norm.weight") == 1.0).item<bool>());
    EXPECT_TRUE(torch::all(parameter(model, "audio_vae.decoder.snake_out.alpha") == 1.0).item<bool>());
    EXPECT_TRUE(torch::equal(parameter(model, "feat_encoder.special_token"), special_token_before));
    EXPECT_GT(special_token_before.std().item<double>(), 0.0);

    // A second call draws nothing again.
    const torch::Tensor drawn = parameter(model, "stop_proj.weight").clone();
    // The same applied set is passed again, and neither the drawn weight nor the 7.0 bias may
    // change.
    ASSERT_TRUE(model.initialize_unloaded_parameters(applied).has_value());
    EXPECT_TRUE(torch::equal(parameter(model, "stop_proj.weight"), drawn));
    EXPECT_TRUE(torch::all(parameter(model, "stop_proj.bias") == 7.0).item<bool>());
}

}  // namespace
}  // namespace tessalin
