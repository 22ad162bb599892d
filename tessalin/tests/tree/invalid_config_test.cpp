// Configurations that read but cannot be built fail with InvalidConfig and a telling text.

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <torch/types.h>

#include "tree_configs.hpp"
#include "voxcpm2/model/voxcpm2_model.hpp"

namespace tessalin {
namespace {

// 2^62 overflows as soon as it is multiplied by a width of 4 or more. For example, the 4 heads of
// the small config times a kv_channels of 2^62 gives 2^64, which no longer fits 64 bits.
constexpr std::uint64_t kHuge = std::uint64_t{1} << 62;

// One table row: title becomes the generated test name, change edits a copy of the small config,
// and message is the exact error text expected.
struct InvalidCase {
    const char* title;
    std::function<void(VoxCpm2Config&)> change;
    const char* message;
};

class InvalidConfigTest : public ::testing::TestWithParam<InvalidCase> {};

// Each case starts from a fresh small config, applies only its own change, and must fail at build
// time rather than later.
TEST_P(InvalidConfigTest, BuildFailsWithItsText) {
    auto config = tree_test::small_config();
    GetParam().change(config);
    auto model = VoxCpm2Model::build(config, ComputeDevice::cpu());
    ASSERT_FALSE(model.has_value());
    // The full message() is only printed when the kind is wrong. The equality check below compares
    // the bare text() against the case's message.
    EXPECT_EQ(model.error().kind(), VoxCpmError::Kind::InvalidConfig) << model.error().message();
    EXPECT_EQ(model.error().text(), GetParam().message);
}

// The last argument turns each case title into the test name, so a failure names the broken case.
INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidConfigTest,
    ::testing::Values(
        InvalidCase{"NoHeads", [](auto& c) { c.lm_config.num_attention_heads = 0; },
                    "lm_config: num_attention_heads must be at least 1"},
        InvalidCase{"NoHeadsDespiteKvChannels",
                    [](auto& c) {
                        // Setting kv_channels does not make up for zero heads; the head count is
                        // still rejected.
                        c.lm_config.num_attention_heads = 0;
                        c.lm_config.kv_channels = 8;
                    },
                    "lm_config: num_attention_heads must be at least 1"},
        InvalidCase{"NoEncoderHeads", [](auto& c) { c.encoder_config.num_heads = 0; },
                    "encoder_config: num_attention_heads must be at least 1"},
        InvalidCase{"NoDitHeads", [](auto& c) { c.dit_config.num_heads = 0; },
                    "dit_config: num_attention_heads must be at least 1"},
        InvalidCase{"FactorListOneTooLong", [](auto& c) { c.lm_config.rope_scaling.short_factor.push_back(1.0f); },
                    "rope_scaling factor length must equal head_dim/2"},
        InvalidCase{"LongFactorListChosenAndWrong",
                    [](auto& c) {
                        // Only the long list is shortened, to 2 entries where head_dim/2 is 4. The
                        // failure can therefore only come from the long list once
                        // max_position_embeddings is raised to 32.
                        c.lm_config.max_position_embeddings = 32;
                        c.lm_config.rope_scaling.long_factor.resize(2);
                    },
                    "rope_scaling factor length must equal head_dim/2"},
        InvalidCase{"EncoderHeadWidthDoesNotFitTheInheritedFactors",
                    [](auto& c) { c.encoder_config.kv_channels = 16; },
                    "rope_scaling factor length must equal head_dim/2"},
        InvalidCase{"OddDitWidthBeforeItsStack",
                    [](auto& c) {
                        // Both an odd width and zero heads are set. The expected text shows the
                        // sinusoidal even-width check fires before the DiT stack's head check.
                        c.dit_config.hidden_dim = 23;
                        c.dit_config.num_heads = 0;
                    },
                    "SinusoidalPosEmb requires even dim"},
        InvalidCase{"HyphenatedCondType", [](auto& c) { c.audio_vae_config->cond_type = "scale-bias"; },
                    "Only scale_bias cond_type is supported, got: scale-bias"},
        InvalidCase{"DepthwiseDecoderNarrowsToZeroChannels", [](auto& c) { c.audio_vae_config->decoder_dim = 2; },
                    "audio_vae.decoder.blocks.1.res1.conv1: convolution groups (0) must be at least 1 and divide "
                    "both channel counts (0 -> 0)"},
        InvalidCase{"DepthwiseZeroLatent", [](auto& c) { c.audio_vae_config->latent_dim = 0; },
                    "audio_vae.decoder.first.dw: convolution groups (0) must be at least 1 and divide both channel "
                    "counts (0 -> 0)"},
        InvalidCase{"DepthwiseZeroEncoderWidth", [](auto& c) { c.audio_vae_config->encoder_dim = 0; },
                    "audio_vae.encoder.blocks.0.res1.conv1: convolution groups (0) must be at least 1 and divide "
                    "both channel counts (0 -> 0)"},
        InvalidCase{"SixtyFourDecoderRates",
                    [](auto& c) { c.audio_vae_config->decoder_rates.assign(64, 1); },
                    "audio_vae_config: decoder_rates must have fewer than 64 entries"},
        // Settings that would build but fail or divide by zero later.
        InvalidCase{"NoKeyValueHeads", [](auto& c) { c.lm_config.num_key_value_heads = 0; },
                    "lm_config: num_key_value_heads must be at least 1"},
        InvalidCase{"HeadsNotAMultipleOfKeyValueHeads", [](auto& c) { c.lm_config.num_key_value_heads = 3; },
                    "lm_config: num_attention_heads (4) must be a multiple of num_key_value_heads (3)"},
        InvalidCase{"EncoderHeadsNotAMultipleOfInheritedKeyValueHeads",
                    [](auto& c) { c.encoder_config.num_heads = 3; },
                    "encoder_config: num_attention_heads (3) must be a multiple of num_key_value_heads (2)"},
        InvalidCase{"OddHeadWidthWithRotaryEmbedding",
                    [](auto& c) {
                        // The short list is resized to 3, so its length matches 7/2 in integer
                        // division. The length check therefore passes, and the rejection must come
                        // from the odd head_dim itself.
                        c.lm_config.kv_channels = 7;
                        c.lm_config.rope_scaling.short_factor.resize(3);
                    },
                    "lm_config: head_dim (7) must be even for rotary embedding"},
        InvalidCase{"NoVocabularyForTheBaseModel", [](auto& c) { c.lm_config.vocab_size = 0; },
                    "lm_config: vocab_size must be at least 1 (the base language model needs its token embedding "
                    "table)"},
        InvalidCase{"ZeroPatchSize", [](auto& c) { c.patch_size = 0; }, "patch_size must be at least 1"},
        InvalidCase{"SampleRateBeyond32Bits", [](auto& c) { c.audio_vae_config->sample_rate = std::uint64_t{1} << 32; },
                    "audio_vae_config: sample_rate (4294967296) must fit 32 bits"},
        InvalidCase{"ZeroOutputRate", [](auto& c) { c.audio_vae_config->out_sample_rate = 0; },
                    "audio_vae_config: out_sample_rate must be at least 1"},
        InvalidCase{"OutputRateBeyondA32BitSignedInteger",
                    [](auto& c) { c.audio_vae_config->out_sample_rate = std::uint64_t{1} << 31; },
                    "audio_vae_config: out_sample_rate (2147483648) must fit a 32-bit signed integer"},
        InvalidCase{"ZeroEncoderRate", [](auto& c) { c.audio_vae_config->encoder_rates = {2, 0}; },
                    "audio_vae_config: encoder_rates[1] must be at least 1"},
        InvalidCase{"ZeroDecoderRate", [](auto& c) { c.audio_vae_config->decoder_rates = {0, 2}; },
                    "audio_vae_config: decoder_rates[0] must be at least 1"},
        InvalidCase{"QueryWidthOverflows", [](auto& c) { c.lm_config.kv_channels = kHuge; },
                    "lm_config: num_attention_heads * head_dim overflows 64 bits"},
        InvalidCase{"GateUpWidthOverflows", [](auto& c) { c.lm_config.intermediate_size = std::uint64_t{1} << 63; },
                    "lm_config: the gate/up projection width overflows 64 bits"},
        InvalidCase{"EmbeddingTableTooLarge", [](auto& c) { c.lm_config.vocab_size = kHuge; },
                    "size of lm_config: embed_tokens overflows 64 bits"},
        InvalidCase{"RotaryTablesTooLarge", [](auto& c) { c.lm_config.max_position_embeddings = kHuge; },
                    "size of lm_config: rotary tables overflows 64 bits"},
        InvalidCase{"EncoderChannelsOverflow",
                    [](auto& c) {
                        // Depthwise is turned off so that the encoder's first convolution is sized
                        // straight from the huge encoder_dim. Its size overflow is reported
                        // instead of the groups error seen in the zero-width cases.
                        c.audio_vae_config->depthwise = false;
                        c.audio_vae_config->encoder_dim = kHuge;
                    },
                    "size of audio_vae.encoder.first overflows 64 bits"},
        InvalidCase{"DecoderRateKernelOverflows",
                    [](auto& c) { c.audio_vae_config->decoder_rates = {std::uint64_t{1} << 63}; },
                    "audio_vae_config: the kernel of decoder_rates[0] overflows 64 bits"}),
    [](const ::testing::TestParamInfo<InvalidCase>& info) { return std::string(info.param.title); });

// The base stack and the residual stack each decide on their own whether the factor lists are
// checked.
TEST(InvalidConfig, ResidualStackIsCheckedWithItsOwnRotarySwitch) {
    // lm_config runs without rotary tables, so its lists are never examined; the residual
    // model takes residual_lm_no_rope (false) and needs lists that fit.
    auto config = tree_test::small_config();
    // Rotary is off only for lm_config. The one-entry list would be rejected there, but the build
    // still fails because the residual stack keeps rotary tables and checks the same list.
    config.lm_config.no_rope = true;
    config.lm_config.rope_scaling.short_factor.resize(1);
    auto model = VoxCpm2Model::build(config, ComputeDevice::cpu());
    ASSERT_FALSE(model.has_value());
    EXPECT_EQ(model.error().text(), "rope_scaling factor length must equal head_dim/2");
}

// MiniCpmModel::create is used directly, since a whole-model build rejects vocab_size 0 for the
// base language model. At stack level that value is accepted.
TEST(InvalidConfig, StackWithoutRotaryTablesIgnoresTheFactorLists) {
    auto config = tree_test::small_config().lm_config;
    config.no_rope = true;
    config.vocab_size = 0;
    config.rope_scaling.short_factor = {1.0f};
    auto stack = MiniCpmModel::create(config, ComputeDevice::cpu());
    ASSERT_TRUE(stack.has_value()) << stack.error().message();
    // With rotary off the one-entry factor list is ignored and no tables are made. vocab_size 0
    // leaves no embedding table, while both layers are still built.
    EXPECT_EQ((*stack)->rope, nullptr);
    EXPECT_EQ((*stack)->embed_tokens, nullptr);
    EXPECT_EQ((*stack)->layers->size(), 2u);
}

}  // namespace
}  // namespace tessalin
