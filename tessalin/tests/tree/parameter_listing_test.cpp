// The tree's parameter names, shapes and initial values, and the plain fields beside them.

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <torch/nn/module.h>

#include "tree_configs.hpp"
#include "voxcpm2/model/voxcpm2_model.hpp"

namespace tessalin {
namespace {

using tree_test::full_size_config;
using tree_test::small_config;

// Returns nullptr after recording the build error, so each caller's ASSERT_TRUE on the pointer
// stops that test.
std::shared_ptr<VoxCpm2Model> build_or_fail(const VoxCpm2Config& config) {
    auto model = VoxCpm2Model::build(config, ComputeDevice::cpu());
    if (!model) {
        ADD_FAILURE() << model.error().message();
        return nullptr;
    }
    return *model;
}

// Writes one line per parameter in list_parameters order: the name, the shape in brackets joined
// by ", " (for example "[32, 16]"), and the initializer's own description.
std::string listing_text(const torch::nn::Module& root) {
    std::string text;
    for (const auto& entry : list_parameters(root)) {
        text += fmt::format("{} [{}] {}\n", entry.name, fmt::join(entry.shape, ", "), entry.initializer.describe());
    }
    return text;
}

// An unopened path yields an empty string instead of an error. The caller's non-empty assertion is
// what catches a wrong path.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

TEST(ParameterListing, SmallTreeMatchesTheExpectedNamesShapesAndInitializers) {
    auto model = build_or_fail(small_config());
    ASSERT_TRUE(model);
    // SONAREL_SOURCE_DIR must expand to a string literal, since it is pasted onto the relative
    // path by literal concatenation.
    const std::string expected = read_file(SONAREL_SOURCE_DIR "/tessalin/tests/tree/data/small_tree_parameters.txt");
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(listing_text(*model), expected);

    // libtorch's own traversal yields the same names in the same order.
    std::string torch_names;
    // The listing must follow libtorch's own registration order. Otherwise names read from a
    // checkpoint and the listed names could line up differently.
    for (const auto& item : model->named_parameters()) torch_names += item.key() + "\n";
    std::string listed_names;
    for (const auto& entry : list_parameters(*model)) listed_names += entry.name + "\n";
    EXPECT_EQ(torch_names, listed_names);
}

TEST(ParameterListing, EveryParameterLivesOnTheDeviceInItsSixteenBitTypeAndTablesInFloat32) {
    auto model = build_or_fail(small_config());
    ASSERT_TRUE(model);
    // Every parameter is stored as bfloat16 and none takes gradients.
    for (const auto& item : model->named_parameters()) {
        EXPECT_EQ(item.value().scalar_type(), torch::kBFloat16) << item.key();
        EXPECT_FALSE(item.value().requires_grad()) << item.key();
    }
    std::vector<std::string> buffers;
    for (const auto& item : model->named_buffers()) {
        buffers.push_back(item.key());
        EXPECT_EQ(item.value().scalar_type(), torch::kFloat32) << item.key();
    }
    // Only the four transformer stacks own buffers, each a cos and sin pair, and they must appear
    // in exactly this order. No VAE or projection module adds any.
    EXPECT_EQ(buffers, (std::vector<std::string>{
                           "base_lm.rope.cos", "base_lm.rope.sin", "residual_lm.rope.cos", "residual_lm.rope.sin",
                           "feat_encoder.encoder.rope.cos", "feat_encoder.encoder.rope.sin",
                           "feat_decoder.estimator.decoder.rope.cos", "feat_decoder.estimator.decoder.rope.sin"}));
    // The second dimension equals the small config's head_dim of 8. The full-size test shows the
    // same rule at 128.
    EXPECT_EQ(model->base_lm->rope->cos.sizes().vec(), (std::vector<std::int64_t>{16, 8}));
}

TEST(ParameterListing, ContainerTypesNameTheHoldingStructs) {
    auto model = build_or_fail(small_config());
    ASSERT_TRUE(model);
    EXPECT_EQ(model->container_type(), "Struct:VoxCpm2Model");
    EXPECT_EQ(model->base_lm->container_type(), "Struct:MiniCpmModel");
    EXPECT_EQ(model->base_lm->layer(0).container_type(), "Struct:MiniCpmDecoderLayer");
    EXPECT_EQ(model->base_lm->layer(0).self_attn->container_type(), "Struct:MiniCpmAttention");
    EXPECT_EQ(model->base_lm->layer(0).self_attn->qkv_proj->container_type(), "Struct:Linear");
    EXPECT_EQ(model->base_lm->embed_tokens->container_type(), "Struct:Embedding");
    EXPECT_EQ(model->base_lm->norm->container_type(), "Struct:MiniCpmRmsNorm");
    EXPECT_EQ(model->base_lm->rope->container_type(), "Struct:MiniCpmLongRope");
    EXPECT_EQ(model->feat_decoder->estimator->time_embeddings->container_type(), "Struct:SinusoidalPosEmb");
    EXPECT_EQ(model->audio_vae->decoder->block(0).up->conv->container_type(), "Struct:ConvTranspose1d");
    EXPECT_EQ(model->audio_vae->encoder->first->conv->container_type(), "Struct:Conv1d");
    EXPECT_EQ(model->audio_vae->decoder->sr_cond_layer(1)->container_type(), "Struct:SampleRateConditionLayer");
}

TEST(PlainFields, StacksKeepTheirConstants) {
    auto model = build_or_fail(small_config());
    ASSERT_TRUE(model);
    const auto& attention = *model->base_lm->layer(1).self_attn;
    // The derived constants follow from 4 query heads, 2 key/value heads and head width 8. That
    // gives q_dim 4*8 = 32, kv_dim 2*8 = 16 and scale 1/sqrt(8) ≈ 0.3536.
    EXPECT_EQ(attention.num_heads, 4u);
    EXPECT_EQ(attention.num_kv_heads, 2u);
    EXPECT_EQ(attention.head_dim, 8u);
    EXPECT_EQ(attention.q_dim, 32u);
    EXPECT_EQ(attention.kv_dim, 16u);
    EXPECT_DOUBLE_EQ(attention.scale, 1.0 / std::sqrt(8.0));
    EXPECT_EQ(model->base_lm->layer(0).mlp->intermediate_size, 48u);
    // The expected value is 1e-5 widened from float, so eps is stored exactly as the float in the
    // config.
    EXPECT_DOUBLE_EQ(model->base_lm->norm->eps, static_cast<double>(1e-5f));
    EXPECT_EQ(model->base_lm->rope->head_dim, 8u);

    // The residual scale uses the stack's own depth: 2 layers in base_lm, 1 in residual_lm.
    const double depth = static_cast<double>(1.4f);
    EXPECT_DOUBLE_EQ(*model->base_lm->layer(0).residual_scale, depth / std::sqrt(2.0));
    EXPECT_DOUBLE_EQ(*model->residual_lm->layer(0).residual_scale, depth);
    // The residual stack keeps the derived config as a whole, not just the pieces checked here.
    EXPECT_EQ(model->residual_lm->config, small_config().residual_lm_config());
    EXPECT_EQ(model->feat_encoder->encoder->config.hidden_size, 16u);
    EXPECT_EQ(model->feat_encoder->encoder->config.num_key_value_heads, 2u);
    // The encoder stack has no vocabulary, so it owns no embedding table, while its key/value head
    // count of 2 is inherited.
    EXPECT_EQ(model->feat_encoder->encoder->config.vocab_size, 0u);
    EXPECT_EQ(model->feat_encoder->hidden_dim, 16u);
    EXPECT_EQ(model->feat_decoder->estimator->decoder->config.intermediate_size, 40u);
    EXPECT_EQ(model->feat_decoder->estimator->time_embeddings->dim, 24u);

    // Turning use_mup off in lm_config also removes the residual scale from the DiT stack, so that
    // stack takes the flag from lm_config.
    auto no_mup = small_config();
    no_mup.lm_config.use_mup = false;
    auto plain = build_or_fail(no_mup);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->base_lm->layer(0).residual_scale.has_value());
    EXPECT_FALSE(plain->feat_decoder->estimator->decoder->layer(0).residual_scale.has_value());
}

TEST(PlainFields, ModelKeepsConfigurationAndSolverSettings) {
    auto config = small_config();
    config.dit_config.dit_mean_mode = true;
    config.dit_config.cfm_config.sigma_min = 1e-6f;
    config.dit_config.cfm_config.inference_cfg_rate = 0.5f;
    config.scalar_quantization_scale = 9;
    auto model = build_or_fail(config);
    ASSERT_TRUE(model);
    // The whole config, including the mean-mode and solver edits, is kept unchanged on the model.
    EXPECT_EQ(model->config, config);
    EXPECT_EQ(model->feat_decoder->in_channels, 6u);
    EXPECT_EQ(model->feat_decoder->feat_dim, 6u);
    // sigma_min is compared as a widened float, while cfg_rate 0.5 is exact in both types.
    EXPECT_DOUBLE_EQ(model->feat_decoder->sigma_min, static_cast<double>(1e-6f));
    EXPECT_DOUBLE_EQ(model->feat_decoder->cfg_rate, 0.5);
    EXPECT_TRUE(model->feat_decoder->dit_mean_mode);
    EXPECT_DOUBLE_EQ(model->fsq_layer->scale, 9.0);

    const auto& encoder = *model->audio_vae->encoder;
    // The left pads follow (kernel - 1) * dilation. The first convolution has kernel 7, so 6. res2
    // gives 18, consistent with dilation 3. res3 uses dilation 9, and its second convolution pads
    // nothing.
    EXPECT_EQ(encoder.first->left_pad, 6u);
    EXPECT_EQ(encoder.block(0).res2->conv1->left_pad, 18u);
    EXPECT_EQ(encoder.block(0).res3->conv1->conv->shape.dilation, 9u);
    EXPECT_EQ(encoder.block(0).res3->conv2->left_pad, 0u);
    EXPECT_EQ(encoder.block(1).down->left_pad, 3u);  // odd rate 3: kernel 6, stride 3
    EXPECT_EQ(encoder.block(1).down->conv->shape.stride, 3u);
    // fc_mu pads 2, consistent with its kernel of 3.
    EXPECT_EQ(encoder.fc_mu->left_pad, 2u);
    const auto& decoder = *model->audio_vae->decoder;
    EXPECT_EQ(decoder.first->dw->left_pad, 6u);
    EXPECT_EQ(decoder.first->pw->left_pad, 0u);
    // Each transposed convolution's trim equals its up-sampling stride where both are shown. That
    // is 3 here and 5 for the default VAE's kernel-10 block below.
    EXPECT_EQ(decoder.block(0).up->trim, 3u);
    EXPECT_EQ(decoder.block(0).up->conv->stride, 3u);
    EXPECT_EQ(decoder.block(1).up->trim, 2u);
    // The channel width halves with each decoder block, from 16 to 8.
    EXPECT_EQ(decoder.block(0).in_dim, 16u);
    EXPECT_EQ(decoder.block(1).in_dim, 8u);
    EXPECT_EQ(decoder.last->left_pad, 6u);
    EXPECT_EQ(decoder.sr_cond_layer(0)->cond_type, "scale_bias");
    // The boundaries are kept as int32.
    EXPECT_EQ(model->audio_vae->sr_bin_boundaries, (std::vector<std::int32_t>{20000, 30000}));
    EXPECT_EQ(model->audio_vae->config, *config.audio_vae_config);
}

// A std::map keyed by name, so comparisons between builds ignore traversal order.
std::map<std::string, std::vector<std::int64_t>> shapes_of(const torch::nn::Module& module) {
    std::map<std::string, std::vector<std::int64_t>> shapes;
    for (const auto& item : module.named_parameters()) shapes[item.key()] = item.value().sizes().vec();
    return shapes;
}

// Without boundaries the odd cond_type text still builds, so cond_type is only checked when
// condition layers are made.
TEST(AudioVaeVariants, OptionalMembersFollowTheConfiguration) {
    auto config = small_config();
    config.audio_vae_config->depthwise = false;
    config.audio_vae_config->use_noise_block = false;
    config.audio_vae_config->sr_bin_boundaries.reset();
    config.audio_vae_config->cond_type = "anything goes without boundaries";
    auto model = build_or_fail(config);
    ASSERT_TRUE(model);
    const auto vae = shapes_of(*model->audio_vae);
    // Without depthwise the first decoder stage is a single 16x6 convolution with kernel 7 and
    // left pad 6, where depthwise uses a pad-free pointwise step. The residual convolutions become
    // full 8-to-8 ones.
    EXPECT_FALSE(vae.contains("decoder.first.dw.conv.weight"));
    EXPECT_EQ(vae.at("decoder.first.pw.conv.weight"), (std::vector<std::int64_t>{16, 6, 7}));
    EXPECT_EQ(model->audio_vae->decoder->first->pw->left_pad, 6u);
    EXPECT_EQ(vae.at("encoder.blocks.1.res1.conv1.conv.weight"), (std::vector<std::int64_t>{8, 8, 7}));
    EXPECT_EQ(vae.at("decoder.blocks.0.res3.conv1.conv.weight"), (std::vector<std::int64_t>{8, 8, 7}));
    for (const auto& [name, shape] : vae) {
        EXPECT_EQ(name.find("noise"), std::string::npos) << name;
        EXPECT_EQ(name.find("sr_cond_layers"), std::string::npos) << name;
    }
    EXPECT_EQ(model->audio_vae->decoder->sr_cond_layer(0), nullptr);
    EXPECT_EQ(model->audio_vae->decoder->sr_cond_layer(1), nullptr);
    EXPECT_FALSE(model->audio_vae->sr_bin_boundaries.has_value());
}

// With no rate blocks, fc_mu reads the first encoder convolution's 4 channels directly. The
// decoder output stage reads the 16 channels of its first stage.
TEST(AudioVaeVariants, EmptyRateListsConnectTheOuterConvolutionsDirectly) {
    auto config = small_config();
    config.audio_vae_config->encoder_rates.clear();
    config.audio_vae_config->decoder_rates.clear();
    auto model = build_or_fail(config);
    ASSERT_TRUE(model);
    const auto vae = shapes_of(*model->audio_vae);
    EXPECT_EQ(vae.at("encoder.fc_mu.conv.weight"), (std::vector<std::int64_t>{6, 4, 3}));
    EXPECT_EQ(vae.at("decoder.snake_out.alpha"), (std::vector<std::int64_t>{1, 16, 1}));
    EXPECT_EQ(vae.at("decoder.last.conv.weight"), (std::vector<std::int64_t>{1, 16, 7}));
    EXPECT_TRUE(model->audio_vae->decoder->sr_cond_layers->is_empty());
}

// The model's config records no VAE section, while the VAE itself holds the defaults.
TEST(AudioVaeVariants, AbsentConfigurationBuildsTheDefaultVae) {
    auto config = small_config();
    config.audio_vae_config.reset();
    auto model = build_or_fail(config);
    ASSERT_TRUE(model);
    EXPECT_FALSE(model->config.audio_vae_config.has_value());
    EXPECT_EQ(model->audio_vae->config, AudioVaeConfig::defaults());
    // The rate is kept twice, as an unsigned config field and as a signed member, both 48000.
    EXPECT_EQ(model->audio_vae->config.out_sample_rate, 48000u);
    EXPECT_EQ(model->audio_vae->out_sample_rate, 48000);

    // The default channel plan.
    const auto vae = shapes_of(*model->audio_vae);
    // The default channel plan doubles from 128 through four down-sampling blocks to 2048.
    // fc_logvar then maps 2048 channels to 64 latents.
    EXPECT_EQ(vae.at("encoder.first.conv.weight"), (std::vector<std::int64_t>{128, 1, 7}));
    EXPECT_EQ(vae.at("encoder.blocks.3.down.conv.weight"), (std::vector<std::int64_t>{2048, 1024, 16}));
    EXPECT_EQ(vae.at("encoder.fc_logvar.conv.weight"), (std::vector<std::int64_t>{64, 2048, 3}));
    EXPECT_EQ(vae.at("decoder.first.dw.conv.weight"), (std::vector<std::int64_t>{64, 1, 7}));
    EXPECT_EQ(vae.at("decoder.first.pw.conv.weight"), (std::vector<std::int64_t>{2048, 64, 1}));
    EXPECT_EQ(vae.at("decoder.blocks.0.up.conv.weight"), (std::vector<std::int64_t>{2048, 1024, 16}));
    EXPECT_EQ(vae.at("decoder.blocks.2.up.conv.weight"), (std::vector<std::int64_t>{512, 256, 10}));
    // Block 2's kernel of 10 gives a trim of 5.
    EXPECT_EQ(model->audio_vae->decoder->block(2).up->trim, 5u);
    EXPECT_EQ(vae.at("decoder.blocks.5.res1.conv1.conv.weight"), (std::vector<std::int64_t>{32, 1, 7}));
    // Each condition table has 4 rows and as many columns as the channel width it conditions: 2048
    // at the first block and 64 at the sixth.
    EXPECT_EQ(vae.at("decoder.sr_cond_layers.0.scale_embed.weight"), (std::vector<std::int64_t>{4, 2048}));
    EXPECT_EQ(vae.at("decoder.sr_cond_layers.5.bias_embed.weight"), (std::vector<std::int64_t>{4, 64}));
    EXPECT_EQ(vae.at("decoder.last.conv.weight"), (std::vector<std::int64_t>{1, 32, 7}));
}

// Both condition types build identical parameter shapes; only the stored cond_type text differs.
TEST(AudioVaeVariants, ScaleBiasInitBuildsTheSameTables) {
    auto config = small_config();
    auto scale_bias = build_or_fail(config);
    config.audio_vae_config->cond_type = "scale_bias_init";
    auto scale_bias_init = build_or_fail(config);
    ASSERT_TRUE(scale_bias && scale_bias_init);
    EXPECT_EQ(shapes_of(*scale_bias), shapes_of(*scale_bias_init));
    EXPECT_EQ(scale_bias_init->audio_vae->decoder->sr_cond_layer(0)->cond_type, "scale_bias_init");
}

// With no rotary tables, no layers and no vocabulary, the residual stack keeps only its final norm
// of width 32. The base stack keeps its tables.
TEST(StackVariants, ResidualStackWithoutRotaryTablesOrLayers) {
    auto config = small_config();
    config.residual_lm_no_rope = true;
    config.residual_lm_num_layers = 0;
    auto model = build_or_fail(config);
    ASSERT_TRUE(model);
    EXPECT_EQ(model->residual_lm->rope, nullptr);
    EXPECT_TRUE(model->residual_lm->layers->is_empty());
    EXPECT_EQ(model->residual_lm->embed_tokens, nullptr);
    const auto residual = shapes_of(*model->residual_lm);
    EXPECT_EQ(residual, (std::map<std::string, std::vector<std::int64_t>>{{"norm.weight", {32}}}));
    EXPECT_NE(model->base_lm->rope, nullptr);
}

// kv_channels 16 replaces the derived head width of 8, so the factor list is set to 16/2 = 8
// entries.
TEST(StackVariants, KvChannelsOverridesTheDerivedHeadWidth) {
    auto config = small_config().lm_config;
    config.kv_channels = 16;  // instead of 32 / 4 = 8
    config.rope_scaling.short_factor.assign(8, 1.0f);
    auto stack = MiniCpmModel::create(config, ComputeDevice::cpu());
    ASSERT_TRUE(stack.has_value()) << stack.error().message();
    const auto shapes = shapes_of(**stack);
    // Worked: 4 query heads * 16 + 2 key/value heads * 2 * 16 gives 128 rows. o_proj reads 4 * 16
    // = 64 columns, and the scale is 1/sqrt(16) = 0.25.
    EXPECT_EQ(shapes.at("layers.0.self_attn.qkv_proj.weight"), (std::vector<std::int64_t>{4 * 16 + 2 * 2 * 16, 32}));
    EXPECT_EQ(shapes.at("layers.0.self_attn.o_proj.weight"), (std::vector<std::int64_t>{32, 64}));
    EXPECT_EQ((*stack)->rope->cos.sizes().vec(), (std::vector<std::int64_t>{16, 16}));
    EXPECT_DOUBLE_EQ((*stack)->layer(0).self_attn->scale, 0.25);
    EXPECT_EQ((*stack)->layer(0).self_attn->q_dim, 64u);
}

// Element counts from the published sizes, worked out by hand.
TEST(FullSizeTree, CountsTotalsAndRepresentativeEntries) {
    // The full-size tree is built on the CPU with all of its parameters.
    auto model = build_or_fail(full_size_config());
    ASSERT_TRUE(model);
    std::map<std::string, std::vector<std::int64_t>> shapes;
    std::map<std::string, std::int64_t> elements_by_root;
    std::int64_t total = 0;
    for (const auto& item : model->named_parameters()) {
        shapes[item.key()] = item.value().sizes().vec();
        // Element counts are summed under each name's text before the first '.', so every
        // top-level member gets one total.
        elements_by_root[item.key().substr(0, item.key().find('.'))] += item.value().numel();
        total += item.value().numel();
    }

    // base_lm: embedding 73448*2048, per layer qkv 3072*2048 + o 2048*2048 + gate/up 12288*2048
    // + down 2048*6144 + two norms of 2048, then the final norm.
    const std::int64_t lm_layer = 3072 * 2048 + 2048 * 2048 + 12288 * 2048 + 2048 * 6144 + 2 * 2048;
    EXPECT_EQ(elements_by_root.at("base_lm"), 73448LL * 2048 + 28 * lm_layer + 2048);
    EXPECT_EQ(elements_by_root.at("residual_lm"), 8 * lm_layer + 2048);
    // encoder and DiT stacks: width 1024, q 16*128 = 2048, k/v 4*128 = 512 each, FFN 4096.
    const std::int64_t small_layer = 3072 * 1024 + 1024 * 2048 + 8192 * 1024 + 1024 * 4096 + 2 * 1024;
    // feat_encoder adds the 1024-element special token, a 64-to-1024 input projection with bias,
    // four layers and a final norm.
    EXPECT_EQ(elements_by_root.at("feat_encoder"), 1024 + (64 * 1024 + 1024) + 4 * small_layer + 1024);
    EXPECT_EQ(elements_by_root.at("feat_decoder"),
              2 * (64 * 1024 + 1024) + (1024 * 64 + 64) + 4 * (1024 * 1024 + 1024) + 4 * small_layer + 1024);
    EXPECT_EQ(elements_by_root.at("fsq_layer"), (512 * 2048 + 512) + (2048 * 512 + 2048));
    EXPECT_EQ(elements_by_root.at("stop_head"), 2 * 2048);
    EXPECT_EQ(elements_by_root.at("fusion_concat_proj"), 2048 * 4096 + 2048);

    // Parameter counts: 9 per language-model layer (7 tensors) and norms, 4-stack layout.
    const std::size_t stack_names = 1 + 28 * 6 + 1 + 8 * 6 + 1 + 2 * (4 * 6 + 1);
    const std::size_t outside_stacks = 1 + 2 + 3 * 2 + 2 * 4 + 4 + 5 * 2 + 1;
    // VAE: encoder 2 + 4 blocks * (3 units * 6 + 1 + 2) + 4; decoder first 4 + 6 blocks *
    // (1 + 2 + 18) + 1 + 2 + 6 * 2 conditioning tables.
    const std::size_t vae = (2 + 4 * 21 + 4) + (4 + 6 * 21 + 3 + 12);
    EXPECT_EQ(shapes.size(), stack_names + outside_stacks + vae);
    // A lower bound on the total element count, as a check on overall scale.
    EXPECT_GT(total, 1'900'000'000);

    EXPECT_EQ(shapes.at("base_lm.embed_tokens.weight"), (std::vector<std::int64_t>{73448, 2048}));
    EXPECT_EQ(shapes.at("base_lm.layers.27.self_attn.qkv_proj.weight"), (std::vector<std::int64_t>{3072, 2048}));
    EXPECT_EQ(shapes.at("base_lm.layers.10.mlp.gate_up_proj.weight"), (std::vector<std::int64_t>{12288, 2048}));
    EXPECT_EQ(shapes.at("residual_lm.layers.7.mlp.down_proj.weight"), (std::vector<std::int64_t>{2048, 6144}));
    // residual_lm has exactly 8 layers, numbered 0 to 7.
    EXPECT_FALSE(shapes.contains("residual_lm.layers.8.mlp.down_proj.weight"));
    EXPECT_EQ(shapes.at("feat_encoder.special_token"), (std::vector<std::int64_t>{1, 1, 1, 1024}));
    EXPECT_EQ(shapes.at("feat_encoder.encoder.layers.3.self_attn.o_proj.weight"),
              (std::vector<std::int64_t>{1024, 2048}));
    EXPECT_EQ(shapes.at("feat_decoder.estimator.decoder.layers.0.self_attn.qkv_proj.weight"),
              (std::vector<std::int64_t>{3072, 1024}));
    EXPECT_EQ(shapes.at("enc_to_lm_proj.weight"), (std::vector<std::int64_t>{2048, 1024}));
    EXPECT_EQ(shapes.at("lm_to_dit_proj.weight"), (std::vector<std::int64_t>{1024, 2048}));
    EXPECT_EQ(shapes.at("audio_vae.decoder.blocks.5.up.conv.weight"), (std::vector<std::int64_t>{64, 32, 4}));

    // Both the base stack and the DiT stack build 32768-row rotary tables with width equal to
    // head_dim 128.
    EXPECT_EQ(model->base_lm->rope->cos.sizes().vec(), (std::vector<std::int64_t>{32768, 128}));
    EXPECT_EQ(model->feat_decoder->estimator->decoder->rope->sin.sizes().vec(),
              (std::vector<std::int64_t>{32768, 128}));
    EXPECT_DOUBLE_EQ(model->base_lm->layer(0).self_attn->scale, 1.0 / std::sqrt(128.0));
}

}  // namespace
}  // namespace tessalin
