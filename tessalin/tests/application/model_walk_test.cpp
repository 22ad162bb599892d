/*
 * Checks the walk that maps checkpoint tensors onto a small VoxCpm2Model built on the CPU. The
 * first test loads nothing and compares the report's missing list with the model's own parameter
 * listing, then checks the container paths of two nested parameters. The second offers one F16
 * tensor per listed parameter, one of them transposed, plus four names the model lacks. It then
 * checks how map_voxcpm2_model sorts these into applied, unused and error lists, and that the
 * values reach the model in its own element type.
 */
#include <gtest/gtest.h>

#include "../tree/tree_configs.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

#include <torch/types.h>

#include "config/config.hpp"
#include "minicpm4/tree_module.hpp"
#include "voxcpm2/model/voxcpm2_model.hpp"
#include "weights/lazy_tensor.hpp"
#include "weights/model_walk.hpp"
#include "weights/weight_preparation.hpp"

namespace tessalin {
namespace {

// The tree tests' small model, with enough layers that layer 10 sorts before layer 2.
VoxCpm2Config small_config() {
    VoxCpm2Config config = tree_test::small_config();
    config.lm_config.num_hidden_layers = 11;
    return config;
}

// Records a failed build as a test failure with its message and hands back null, so each caller's
// ASSERT_TRUE ends the test instead of dereferencing an empty result.
std::shared_ptr<VoxCpm2Model> build_small() {
    auto model = VoxCpm2Model::build(small_config(), ComputeDevice::cpu());
    EXPECT_TRUE(model) << model.error().message();
    return model ? *model : nullptr;
}

// Despite the name, every element is set to value. Each F16 element takes two bytes, so a [32, 16]
// shape needs 512 elements and 1024 bytes.
LazyTensor zeros_f16(const std::string& name, const std::vector<std::int64_t>& shape, float value = 0.0f) {
    std::vector<std::uint64_t> dims(shape.begin(), shape.end());
    std::uint64_t n = 1;
    for (auto d : dims) n *= d;
    std::vector<std::byte> data(n * 2);
    const std::uint16_t h = f32_to_f16_bits(value);
    for (std::uint64_t i = 0; i < n; ++i) std::memcpy(data.data() + 2 * i, &h, 2);
    return *raw_tensor_to_lazy(name, PreparedTensor{std::move(dims), DtypeCode::F16, std::move(data)},
                               std::make_shared<std::atomic<std::uint64_t>>(0), nullptr, 1, 0, 1);
}

TEST(ModelWalk, VisitsEveryRegisteredParameterUnderItsName) {
    auto model = build_small();
    ASSERT_TRUE(model);
    const auto listing = list_parameters(*model);
    std::vector<std::string> registered;
    for (const auto& p : listing) registered.push_back(p.name);

    // With no tensors, every parameter is reported missing; value() would throw if the walk itself
    // failed.
    const LoadReport empty = map_voxcpm2_model(*model, {}).value();
    std::vector<std::string> missing;
    for (const auto& m : empty.missing) missing.push_back(m.name);
    std::vector<std::string> sorted = registered;
    std::sort(sorted.begin(), sorted.end());
    // Missing names come out in string order, not visit order, so the listing is sorted before the
    // comparison; with 11 layers, layer 10 sits between layers 1 and 2.
    EXPECT_EQ(missing, sorted);
    EXPECT_TRUE(empty.applied.empty() && empty.unused.empty() && empty.errors.empty());

    const auto qkv = std::find_if(empty.missing.begin(), empty.missing.end(), [](const MissingParam& m) {
        return m.name == "base_lm.layers.3.self_attn.qkv_proj.weight";
    });
    ASSERT_NE(qkv, empty.missing.end());
    // The container path joins the container kinds from the root down to the parameter with dots,
    // and a list element shows as Vec.
    EXPECT_EQ(qkv->container_path,
              "Struct:VoxCpm2Model.Struct:MiniCpmModel.Vec.Struct:MiniCpmDecoderLayer.Struct:MiniCpmAttention.Struct:Linear");
    const auto snake = std::find_if(empty.missing.begin(), empty.missing.end(), [](const MissingParam& m) {
        return m.name == "audio_vae.decoder.blocks.1.res2.snake1.alpha";
    });
    ASSERT_NE(snake, empty.missing.end());
    EXPECT_EQ(snake->container_path,
              "Struct:VoxCpm2Model.Struct:AudioVae.Struct:CausalDecoder.Vec.Struct:CausalDecoderBlock."
              "Struct:CausalResidualUnit.Struct:Snake1d");
}

TEST(ModelWalk, AppliesAFullFileInVisitOrder) {
    auto model = build_small();
    ASSERT_TRUE(model);
    const auto listing = list_parameters(*model);
    std::vector<LazyTensor> tensors;
    std::vector<std::string> expected_applied;
    for (const auto& p : listing) {
        // This parameter is found but does not fit, so it becomes a WrongShape error rather than a
        // missing entry, and it stays out of the expected applied list.
        if (p.name == "enc_to_lm_proj.weight") {
            tensors.push_back(zeros_f16(p.name, {p.shape[1], p.shape[0]}));  // transposed: does not fit
            continue;
        }
        tensors.push_back(zeros_f16(p.name, p.shape, 0.5f));
        expected_applied.push_back(p.name);
    }
    // These names match no parameter, so they may appear only in unused.
    for (const char* extra : {"base_lm.rope.cos", "feat_decoder.estimator.time_embeddings.dim",
                              "audio_vae.decoder.blocks.0.noise.linear.conv.bias", "residual_lm.embed_tokens.weight"})
        tensors.push_back(zeros_f16(extra, {2}));
    std::reverse(tensors.begin(), tensors.end());  // the list's order does not matter

    const LoadReport r = map_voxcpm2_model(*model, std::move(tensors)).value();
    // Applied names follow the walk's visit order, which is the order of list_parameters, not the
    // reversed file order.
    EXPECT_EQ(r.applied, expected_applied);
    EXPECT_TRUE(r.missing.empty());
    // Unused names are sorted as strings.
    EXPECT_EQ(r.unused, (std::vector<std::string>{"audio_vae.decoder.blocks.0.noise.linear.conv.bias", "base_lm.rope.cos",
                                                  "feat_decoder.estimator.time_embeddings.dim",
                                                  "residual_lm.embed_tokens.weight"}));
    ASSERT_EQ(r.errors.size(), 1u);
    const auto& wrong = std::get<WrongShape>(r.errors[0]);
    EXPECT_EQ(wrong.name, "enc_to_lm_proj.weight");
    EXPECT_EQ(wrong.expected, (std::vector<std::uint64_t>{32, 16}));
    EXPECT_EQ(wrong.found, (std::vector<std::uint64_t>{16, 32}));
    // Layer 10 exists only because of the 11 layers set above. Its weight holds 0.5, which F16 and
    // BFloat16 both represent exactly, and keeps the model's BFloat16 type.
    EXPECT_TRUE(torch::all(model->base_lm->layer(10).mlp->down_proj->weight == 0.5).item<bool>());
    EXPECT_EQ(model->base_lm->layer(10).mlp->down_proj->weight.scalar_type(), torch::kBFloat16);
}

}  // namespace
}  // namespace tessalin
