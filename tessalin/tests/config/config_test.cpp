/*
 * Tests for VoxCpm2Config::from_json and the helpers built on the config. Small ordered member
 * lists (Members) are turned into JSON object or array text, and named constants give the
 * documents the tests start from. The cases check three things: the defaults that missing keys
 * take; that each key is read in both object form and positional array form; and the exact
 * description and "at line L column C" message of each reading error. Further cases check that
 * every proper prefix of a valid document fails, the AudioVaeConfig defaults, head_dim, and the
 * residual language-model config derived from lm_config.
 */
#include "config/config.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tessalin {
namespace {

// An ordered list of members, each with its value as raw JSON text, to build test documents.
struct Members {
    // Keys paired with raw JSON text that is pasted as is, never escaped. Order is kept, so
    // object() writes members in insertion order and array() gives values by position.
    std::vector<std::pair<std::string, std::string>> items;

    // Returns a changed copy and leaves the receiver alone, so the shared constants below can
    // serve as bases. An existing key keeps its position and gets the new value. A new key is
    // appended at the end, so kTop.with("patch_size", "3") puts patch_size after dit_config.
    Members with(const std::string& key, const std::string& raw) const {
        Members out = *this;
        for (auto& [k, v] : out.items)
            if (k == key) {
                v = raw;
                return out;
            }
        out.items.emplace_back(key, raw);
        return out;
    }
    // Copy without every member of that key. An absent key gives an equal copy, so calls can be
    // chained freely.
    Members without(const std::string& key) const {
        Members out;
        for (const auto& item : items)
            if (item.first != key) out.items.push_back(item);
        return out;
    }
    // out.size() > 1 means a member has already been written after "{", so later members are
    // prefixed with ", ". For {{"a","1"},{"b","2"}} this gives {"a": 1, "b": 2}, and an empty list
    // gives {}. Keys are inserted raw, which lets a case pass a JSON escape inside a key.
    std::string object() const {
        std::string out = "{";
        for (const auto& [k, v] : items) out += (out.size() > 1 ? ", \"" : "\"") + k + "\": " + v;
        return out + "}";
    }
    // The first n values as an array.
    std::string array(std::size_t n) const {
        std::string out = "[";
        for (std::size_t i = 0; i < n; ++i) out += (i ? ", " : "") + items[i].second;
        return out + "]";
    }
};

// The four rope_scaling fields in the order RopeScalingConfig is compared by (type, long_factor,
// short_factor, original_max_position_embeddings). Other cases reuse it with with() and without()
// to build broken records.
const Members kRope{{
    {"type", "\"longrope\""},
    {"long_factor", "[1.0, 2.5]"},
    {"short_factor", "[0.5]"},
    {"original_max_position_embeddings", "32768"},
}};

// The fifteen required keys of MiniCpm4Config plus the three with defaults, in declaration order.
const Members kLmFull{{
    {"bos_token_id", "1"},
    {"eos_token_id", "2"},
    {"hidden_size", "1024"},
    {"intermediate_size", "4096"},
    {"max_position_embeddings", "32768"},
    {"num_attention_heads", "16"},
    {"num_hidden_layers", "24"},
    {"num_key_value_heads", "2"},
    {"rms_norm_eps", "1e-5"},
    {"rope_scaling", kRope.object()},
    {"vocab_size", "73448"},
    {"use_mup", "true"},
    {"scale_emb", "12"},
    {"dim_model_base", "256"},
    {"scale_depth", "1.4"},
    {"rope_theta", "10000.0"},
    {"kv_channels", "128"},
    {"no_rope", "true"},
}};
// Leaves only the fifteen required keys, still in declaration order. Object-form lm_config
// documents therefore show the defaults of use_mup, kv_channels and no_rope.
const Members kLm = kLmFull.without("use_mup").without("kv_channels").without("no_rope");

// The smallest accepted document. encoder_config may be empty, but dit_config must hold
// cfm_config, even if empty, or reading fails with "missing field `cfm_config`".
const Members kTop{{
    {"lm_config", kLm.object()},
    {"encoder_config", "{}"},
    {"dit_config", "{\"cfm_config\": {}}"},
}};

// The top level with one key of lm_config replaced (or added).
std::string with_lm(const Members& lm) { return kTop.with("lm_config", lm.object()).object(); }
// Takes any text for lm_config, including array form and text that is not valid JSON.
std::string with_lm_raw(const std::string& raw) { return kTop.with("lm_config", raw).object(); }
// Replaces a top-level key in place, or appends it after dit_config.
std::string with(const std::string& key, const std::string& raw) { return kTop.with(key, raw).object(); }
// An audio_vae_config record with only this one key, so the case shows that key alone and every
// other VAE field takes its default.
std::string with_vae(const std::string& key, const std::string& raw) {
    return with("audio_vae_config", "{\"" + key + "\": " + raw + "}");
}
// A dit_config with only cfm_config, and cfm_config with only this key, so the other DiT and CFM
// fields stay at their defaults.
std::string with_cfm(const std::string& key, const std::string& raw) {
    return with("dit_config", "{\"cfm_config\": {\"" + key + "\": " + raw + "}}");
}

// EXPECT rather than ASSERT: a failure records the text and the error message, then a
// default-constructed config is returned so the calling test keeps running. Its later checks will
// then fail against default values.
VoxCpm2Config read_ok(const std::string& text) {
    auto config = VoxCpm2Config::from_json(text);
    // The error is only touched when parsing failed, so the expected value is never dereferenced
    // wrongly.
    EXPECT_TRUE(config.has_value()) << text << "\n  -> " << (config ? "" : config.error().message());
    return config.value_or(VoxCpm2Config{});
}

// kTop gives only the three required records. Every other field, top level and nested, must come
// back with its default.
TEST(VoxCpm2ConfigFromJson, RequiredRecordsOnlyGiveEveryDefault) {
    const VoxCpm2Config config = read_ok(kTop.object());
    EXPECT_EQ(config.patch_size, 4u);
    EXPECT_EQ(config.feat_dim, 64u);
    EXPECT_EQ(config.residual_lm_num_layers, 8u);
    EXPECT_FALSE(config.residual_lm_no_rope);
    EXPECT_EQ(config.scalar_quantization_latent_dim, 512u);
    EXPECT_EQ(config.scalar_quantization_scale, 9u);
    EXPECT_FALSE(config.audio_vae_config.has_value());
    EXPECT_EQ(config.max_length, 8192u);
    EXPECT_EQ(config.device, "cuda");
    EXPECT_EQ(config.dtype, "float32");

    // The empty encoder_config object gives 1024, 4096, 16, 4 and no kv_channels, in the same
    // field order that the array-form cases use.
    EXPECT_EQ(config.encoder_config, (VoxCpmEncoderConfig{1024, 4096, 16, 4, std::nullopt}));
    // DiT defaults repeat the encoder's four sizes, with no kv_channels and mean mode off.
    const VoxCpmDitConfig& dit = config.dit_config;
    EXPECT_EQ(dit.hidden_dim, 1024u);
    EXPECT_EQ(dit.ffn_dim, 4096u);
    EXPECT_EQ(dit.num_heads, 16u);
    EXPECT_EQ(dit.num_layers, 4u);
    EXPECT_FALSE(dit.kv_channels.has_value());
    EXPECT_FALSE(dit.dit_mean_mode);
    const CfmConfig& cfm = dit.cfm_config;
    // Exact float comparison: the parsed value must round to the same float as the literal.
    EXPECT_EQ(cfm.sigma_min, 1e-6f);
    EXPECT_EQ(cfm.solver, "euler");
    EXPECT_EQ(cfm.t_scheduler, "log-norm");
    EXPECT_EQ(cfm.training_cfg_rate, 0.1f);
    EXPECT_EQ(cfm.inference_cfg_rate, 1.0f);
    EXPECT_EQ(cfm.reg_loss_type, "l1");
    EXPECT_EQ(cfm.ratio_r_neq_t_range, std::make_pair(0.25f, 0.75f));
    EXPECT_EQ(cfm.noise_cond_prob_range, std::make_pair(0.0f, 0.0f));
    EXPECT_EQ(cfm.noise_cond_scale, 0.0f);

    const MiniCpm4Config& lm = config.lm_config;
    EXPECT_EQ(lm.bos_token_id, 1);
    EXPECT_EQ(lm.eos_token_id, 2);
    EXPECT_EQ(lm.hidden_size, 1024u);
    EXPECT_EQ(lm.intermediate_size, 4096u);
    EXPECT_EQ(lm.max_position_embeddings, 32768u);
    EXPECT_EQ(lm.num_attention_heads, 16u);
    EXPECT_EQ(lm.num_hidden_layers, 24u);
    EXPECT_EQ(lm.num_key_value_heads, 2u);
    EXPECT_EQ(lm.rms_norm_eps, 1e-5f);
    // Built from kRope, so the fields compare in kRope's order.
    EXPECT_EQ(lm.rope_scaling, (RopeScalingConfig{"longrope", {1.0f, 2.5f}, {0.5f}, 32768}));
    EXPECT_EQ(lm.vocab_size, 73448u);
    EXPECT_TRUE(lm.use_mup);
    EXPECT_EQ(lm.scale_emb, 12.0f);
    EXPECT_EQ(lm.dim_model_base, 256.0f);
    EXPECT_EQ(lm.scale_depth, 1.4f);
    EXPECT_EQ(lm.rope_theta, 10000.0f);
    EXPECT_FALSE(lm.kv_channels.has_value());
    // Defaults from the three keys that kLm leaves out: use_mup true, no kv_channels, no_rope
    // false.
    EXPECT_FALSE(lm.no_rope);
}

// The top level in array form with all thirteen positions: lm_config, patch_size, feat_dim,
// residual_lm_num_layers, residual_lm_no_rope, scalar_quantization_latent_dim,
// scalar_quantization_scale, encoder_config, dit_config, audio_vae_config, max_length, device,
// dtype. Each value differs from its default, so a field that is not read shows up.
TEST(VoxCpm2ConfigFromJson, EveryKeyGivenIsRead) {
    const std::string vae =
        R"({"encoder_dim": 64, "encoder_rates": [2, 4], "latent_dim": 32, "decoder_dim": 512,
            "decoder_rates": [4, 2], "depthwise": false, "sample_rate": 22050, "out_sample_rate": 44100,
            "use_noise_block": true, "sr_bin_boundaries": [100, -200], "cond_type": "scale_bias_init",
            "cond_dim": 7, "cond_out_layer": true})";
    // dit_config as its seven positions, with cfm_config as an object in the last one.
    // inference_cfg_rate is the integer 2, which an f32 field accepts.
    const std::string dit =
        R"([512, 2048, 8, 2, 64, true, {"sigma_min": 0.5, "solver": "heun", "t_scheduler": "t",
            "training_cfg_rate": 0.2, "inference_cfg_rate": 2, "reg_loss_type": "l2",
            "ratio_r_neq_t_range": [0, 1], "noise_cond_prob_range": [0.1, 0.2], "noise_cond_scale": 3}])";
    // lm_config uses all eighteen keys, with use_mup set to false, because true is its default and
    // would not show that the key was read.
    const std::string text = std::string("[") + kLmFull.with("use_mup", "false").object() + ", 2, 32, 6, true, 256, 5, [256, 1024, 4, 2, 32], " + dit +
                             ", " + vae + ", 4096, \"cpu\", \"bfloat16\"]";
    const VoxCpm2Config config = read_ok(text);
    EXPECT_EQ(config.patch_size, 2u);
    EXPECT_EQ(config.feat_dim, 32u);
    EXPECT_EQ(config.residual_lm_num_layers, 6u);
    EXPECT_TRUE(config.residual_lm_no_rope);
    EXPECT_EQ(config.scalar_quantization_latent_dim, 256u);
    EXPECT_EQ(config.scalar_quantization_scale, 5u);
    EXPECT_EQ(config.encoder_config, (VoxCpmEncoderConfig{256, 1024, 4, 2, 32}));
    EXPECT_EQ(config.dit_config,
              (VoxCpmDitConfig{512, 2048, 8, 2, 64, true,
                               CfmConfig{0.5f, "heun", "t", 0.2f, 2.0f, "l2", {0.0f, 1.0f}, {0.1f, 0.2f}, 3.0f}}));
    ASSERT_TRUE(config.audio_vae_config.has_value());
    // A negative sr_bin_boundaries entry is read, because the element type is signed 32-bit.
    EXPECT_EQ(*config.audio_vae_config,
              (AudioVaeConfig{64, {2, 4}, 32, 512, {4, 2}, false, 22050, 44100, true, std::vector<std::int32_t>{100, -200},
                              "scale_bias_init", 7, true}));
    EXPECT_EQ(config.max_length, 4096u);
    EXPECT_EQ(config.device, "cpu");
    EXPECT_EQ(config.dtype, "bfloat16");
    EXPECT_FALSE(config.lm_config.use_mup);
    EXPECT_EQ(config.lm_config.kv_channels, std::optional<std::uint64_t>(128));
    EXPECT_TRUE(config.lm_config.no_rope);
}

// Each case pairs a document that must parse with a check of the fields it touches. read_ok
// reports the text of any case that is rejected.
TEST(VoxCpm2ConfigFromJson, AcceptedForms) {
    using Check = std::function<void(const VoxCpm2Config&)>;
    // lm_config as the first n values of kLmFull. 16 stops at rope_theta, 17 adds kv_channels 128,
    // and the remaining positions take their defaults.
    const auto lm_array = [](std::size_t n) { return with_lm_raw(kLmFull.array(n)); };
    // Only the first nine positions, through dit_config. The reading-error cases show that seven
    // or eight are rejected.
    const std::string top_array = std::string("[") + kLm.object() + ", 4, 64, 8, false, 512, 9, {}, {\"cfm_config\": {}}]";
    const std::pair<std::string, Check> cases[] = {
        {top_array,
         [](const VoxCpm2Config& c) {
             // The four trailing positions that were left out take the same defaults as absent
             // keys.
             EXPECT_FALSE(c.audio_vae_config.has_value());
             EXPECT_EQ(c.max_length, 8192u);
             EXPECT_EQ(c.device, "cuda");
             EXPECT_EQ(c.dtype, "float32");
         }},
        {with("Patch_Size", "4.0"), [](const VoxCpm2Config& c) { EXPECT_EQ(c.patch_size, 4u); }},
        {with("\\u0070atch_size", "7"), [](const VoxCpm2Config& c) { EXPECT_EQ(c.patch_size, 7u); }},
        {kTop.with("extra", R"({"deep": [[{"x": null}], -1.5e300, "s"]})").with("patch_size", "3").with("extra", "1").object(),
         [](const VoxCpm2Config& c) { EXPECT_EQ(c.patch_size, 3u); }},
        {with("device", "\"vulkan\""), [](const VoxCpm2Config& c) { EXPECT_EQ(c.device, "vulkan"); }},
        {with("dtype", "\"\""), [](const VoxCpm2Config& c) { EXPECT_EQ(c.dtype, ""); }},
        {with_cfm("sigma_min", "0"), [](const VoxCpm2Config& c) { EXPECT_EQ(c.dit_config.cfm_config.sigma_min, 0.0f); }},
        {with("audio_vae_config", "null"), [](const VoxCpm2Config& c) { EXPECT_FALSE(c.audio_vae_config.has_value()); }},
        {with("audio_vae_config", "{}"),
         [](const VoxCpm2Config& c) { EXPECT_EQ(c.audio_vae_config, std::optional(AudioVaeConfig::defaults())); }},
        {with("audio_vae_config", "[]"),
         [](const VoxCpm2Config& c) { EXPECT_EQ(c.audio_vae_config, std::optional(AudioVaeConfig::defaults())); }},
        {with("audio_vae_config", "[1]"), [](const VoxCpm2Config& c) { EXPECT_EQ(c.audio_vae_config->encoder_dim, 1u); }},
        {with_vae("sr_bin_boundaries", "null"),
         [](const VoxCpm2Config& c) { EXPECT_FALSE(c.audio_vae_config->sr_bin_boundaries.has_value()); }},
        {with_vae("sr_bin_boundaries", "[]"),
         [](const VoxCpm2Config& c) { EXPECT_EQ(c.audio_vae_config->sr_bin_boundaries, std::vector<std::int32_t>{}); }},
        {with_vae("other", "[]"),
         [](const VoxCpm2Config& c) {
             // An unknown key is ignored, and an absent sr_bin_boundaries takes its default list.
             // null gives no list and [] gives an empty one, so the three cases give three
             // different results.
             EXPECT_EQ(c.audio_vae_config->sr_bin_boundaries, (std::vector<std::int32_t>{20000, 30000, 40000}));
         }},
        {with_vae("sr_bin_boundaries", "[-2147483648, 2147483647]"),
         [](const VoxCpm2Config& c) {
             // Both ends of the signed 32-bit range are accepted. The low end is written as
             // -2147483647 - 1 because the literal 2147483648 does not fit in an int.
             EXPECT_EQ(c.audio_vae_config->sr_bin_boundaries, (std::vector<std::int32_t>{-2147483647 - 1, 2147483647}));
         }},
        {with_vae("encoder_rates", "[]"), [](const VoxCpm2Config& c) { EXPECT_TRUE(c.audio_vae_config->encoder_rates.empty()); }},
        {with("encoder_config", "[]"),
         [](const VoxCpm2Config& c) { EXPECT_EQ(c.encoder_config, VoxCpmEncoderConfig{}); }},
        {with("encoder_config", R"({"hidden": 1, "Num_Heads": 2})"),
         [](const VoxCpm2Config& c) { EXPECT_EQ(c.encoder_config, VoxCpmEncoderConfig{}); }},
        {with("encoder_config", "[512]"),
         [](const VoxCpm2Config& c) { EXPECT_EQ(c.encoder_config, (VoxCpmEncoderConfig{512, 4096, 16, 4, std::nullopt})); }},
        {with("encoder_config", "[1, 2, 3, 4, null]"),
         [](const VoxCpm2Config& c) { EXPECT_EQ(c.encoder_config, (VoxCpmEncoderConfig{1, 2, 3, 4, std::nullopt})); }},
        {with("dit_config", "[1, 2, 3, 4, null, false, []]"),
         [](const VoxCpm2Config& c) { EXPECT_EQ(c.dit_config, (VoxCpmDitConfig{1, 2, 3, 4, std::nullopt, false, CfmConfig{}})); }},
        {with_cfm("ratio_r_neq_t_range", "[1, 2e0]"),
         [](const VoxCpm2Config& c) { EXPECT_EQ(c.dit_config.cfm_config.ratio_r_neq_t_range, std::make_pair(1.0f, 2.0f)); }},
        {lm_array(16),
         [](const VoxCpm2Config& c) {
             // use_mup comes from position twelve (true). Positions seventeen and eighteen were
             // cut, so kv_channels and no_rope default.
             EXPECT_TRUE(c.lm_config.use_mup);
             EXPECT_FALSE(c.lm_config.kv_channels.has_value());
             EXPECT_FALSE(c.lm_config.no_rope);
             EXPECT_EQ(c.lm_config.rope_theta, 10000.0f);
         }},
        {lm_array(17), [](const VoxCpm2Config& c) { EXPECT_EQ(c.lm_config.kv_channels, std::optional<std::uint64_t>(128)); }},
        {with_lm(kLm.with("kv_channels", "null")),
         [](const VoxCpm2Config& c) { EXPECT_FALSE(c.lm_config.kv_channels.has_value()); }},
        {with_lm(kLm.with("bos_token_id", "-1")), [](const VoxCpm2Config& c) { EXPECT_EQ(c.lm_config.bos_token_id, -1); }},
        {with_lm(kLm.with("rope_scaling", "[\"anything at all\", [], [], 0]")),
         [](const VoxCpm2Config& c) {
             // The rope type string is not checked against known kinds, and empty factor lists and
             // a zero length are accepted.
             EXPECT_EQ(c.lm_config.rope_scaling, (RopeScalingConfig{"anything at all", {}, {}, 0}));
         }},
        {with_lm(kLm.with("rope_scaling", kRope.with("unknown", "{}").object())),
         [](const VoxCpm2Config& c) { EXPECT_EQ(c.lm_config.rope_scaling.type, "longrope"); }},
        {" \t\r\n" + kTop.object() + "\n\n", [](const VoxCpm2Config&) {}},
    };
    // SCOPED_TRACE labels each failing check with the document it came from.
    for (const auto& [text, check] : cases) {
        SCOPED_TRACE(text);
        check(read_ok(text));
    }
}

// description() is the error text without the position. The next test checks message(), which adds
// " at line L column C".
TEST(VoxCpm2ConfigFromJson, ReadingErrors) {
    // Same shape as in AcceptedForms. Here the cut lengths must be rejected.
    const auto lm_array = [](std::size_t n) { return with_lm_raw(kLmFull.array(n)); };
    // Thirteen elements without the closing bracket: audio_vae_config null, max_length 1, device
    // "a", dtype "b". Adding ", 0]" makes a fourteenth element, reported as trailing characters,
    // and ",]" gives a trailing comma.
    std::string thirteen = std::string("[") + kLm.object() + ", 4, 64, 8, false, 512, 9, {}, {\"cfm_config\": {}}, null, 1, \"a\", \"b\"";
    // Integers must be exact for their type. 1e3 counts as the float 1000.0, a number above the
    // u64 maximum is read as a float, and -4 is a wrong value rather than a wrong type. A leading
    // byte-order mark is not skipped and fails as "expected value".
    const std::pair<std::string, std::string> cases[] = {
        {"", "EOF while parsing a value"},
        {" \n\t ", "EOF while parsing a value"},
        {"\xEF\xBB\xBF" + kTop.object(), "expected value"},
        {"null", "invalid type: null, expected struct VoxCpm2Config"},
        {"5", "invalid type: integer `5`, expected struct VoxCpm2Config"},
        {"\"config\"", "invalid type: string \"config\", expected struct VoxCpm2Config"},
        {"[]", "invalid length 0, expected struct VoxCpm2Config with 13 elements"},
        {std::string("[") + kLm.object() + ", 4, 64, 8, false, 512, 9]", "invalid length 7, expected struct VoxCpm2Config with 13 elements"},
        {std::string("[") + kLm.object() + ", 4, 64, 8, false, 512, 9, {}]", "invalid length 8, expected struct VoxCpm2Config with 13 elements"},
        {thirteen + ", 0]", "trailing characters"},
        {thirteen + ",]", "trailing comma"},
        {kTop.object() + " {}", "trailing characters"},
        {kTop.object() + " x", "trailing characters"},
        {"{}", "missing field `lm_config`"},
        {kTop.without("lm_config").without("dit_config").object(), "missing field `lm_config`"},
        {kTop.without("encoder_config").without("dit_config").object(), "missing field `encoder_config`"},
        {kTop.without("dit_config").object(), "missing field `dit_config`"},
        {kTop.object().substr(0, kTop.object().size() - 1) + ", \"patch_size\": 4, \"patch_size\": 4}",
         "duplicate field `patch_size`"},
        {kTop.object().substr(0, kTop.object().size() - 1) + ", \"dit_config\": {}}", "duplicate field `dit_config`"},
        {with("patch_size", "4.0"), "invalid type: floating point `4.0`, expected u64"},
        {with("patch_size", "1e3"), "invalid type: floating point `1000.0`, expected u64"},
        {with("patch_size", "-4"), "invalid value: integer `-4`, expected u64"},
        {with("patch_size", "18446744073709551616"), "invalid type: floating point `18446744073709552000.0`, expected u64"},
        {with("patch_size", "null"), "invalid type: null, expected u64"},
        {with("patch_size", "\"4\""), "invalid type: string \"4\", expected u64"},
        {with("max_length", "[8192]"), "invalid type: sequence, expected u64"},
        {with("residual_lm_no_rope", "1"), "invalid type: integer `1`, expected a boolean"},
        {with("residual_lm_no_rope", "\"true\""), "invalid type: string \"true\", expected a boolean"},
        {with("device", "5"), "invalid type: integer `5`, expected a string"},
        {with("dtype", "null"), "invalid type: null, expected a string"},
        {with("device", "\"\xFF\""), "invalid unicode code point"},
        {with("audio_vae_config", "5"), "invalid type: integer `5`, expected struct AudioVaeConfig"},
        {with("audio_vae_config", "true"), "invalid type: boolean `true`, expected struct AudioVaeConfig"},
        {with_vae("sr_bin_boundaries", "[3000000000]"), "invalid value: integer `3000000000`, expected i32"},
        {with_vae("sr_bin_boundaries", "[1.5]"), "invalid type: floating point `1.5`, expected i32"},
        {with_vae("encoder_rates", "[2, -5]"), "invalid value: integer `-5`, expected u64"},
        {with_vae("encoder_rates", "2"), "invalid type: integer `2`, expected a sequence"},
        {with_vae("encoder_rates", "null"), "invalid type: null, expected a sequence"},
        {with_vae("depthwise", "null"), "invalid type: null, expected a boolean"},
        {with_vae("cond_type", "1"), "invalid type: integer `1`, expected a string"},
        {"{\"audio_vae_config\": {\"latent_dim\": 1, \"latent_dim\": 1}}", "duplicate field `latent_dim`"},
        {with_cfm("ratio_r_neq_t_range", "[0.5]"), "invalid length 1, expected a tuple of size 2"},
        {with_cfm("ratio_r_neq_t_range", "[]"), "invalid length 0, expected a tuple of size 2"},
        {with_cfm("ratio_r_neq_t_range", "[0.1, 0.2, 0.3]"), "trailing characters"},
        {with_cfm("noise_cond_prob_range", "{}"), "invalid type: map, expected a tuple of size 2"},
        {with_cfm("sigma_min", "\"x\""), "invalid type: string \"x\", expected f32"},
        {with_cfm("sigma_min", "null"), "invalid type: null, expected f32"},
        {with_cfm("sigma_min", "1e999"), "number out of range"},
        {with_cfm("solver", "null"), "invalid type: null, expected a string"},
        {with("dit_config", "{}"), "missing field `cfm_config`"},
        {with("dit_config", "[]"), "invalid length 6, expected struct VoxCpmDitConfig with 7 elements"},
        {with("dit_config", "[1024, 4096, 16, 4, null, false]"), "invalid length 6, expected struct VoxCpmDitConfig with 7 elements"},
        {with("dit_config", "[1, 2, 3, 4, null, false, {}, 8]"), "trailing characters"},
        {with("dit_config", "null"), "invalid type: null, expected struct VoxCpmDitConfig"},
        {with("dit_config", "{\"cfm_config\": null}"), "invalid type: null, expected struct CfmConfig"},
        {with("dit_config", "{\"cfm_config\": [1, \"euler\", \"log-norm\", 0.1, 1.0, \"l1\", [0, 1], [0, 0], 0, 9]}"),
         "trailing characters"},
        {with("encoder_config", "[1, 2, 3, 4, null, 5]"), "trailing characters"},
        {with("encoder_config", "\"x\""), "invalid type: string \"x\", expected struct VoxCpmEncoderConfig"},
        {with("encoder_config", "null"), "invalid type: null, expected struct VoxCpmEncoderConfig"},
        {with("encoder_config", "{\"kv_channels\": -1}"), "invalid value: integer `-1`, expected u64"},
        {with_lm_raw("{}"), "missing field `bos_token_id`"},
        {with_lm_raw("[]"), "invalid length 0, expected struct MiniCpm4Config with 18 elements"},
        {with_lm(kLm.without("rope_scaling")), "missing field `rope_scaling`"},
        {with_lm(kLm.without("scale_emb").without("vocab_size")), "missing field `vocab_size`"},
        {with_lm(kLm.without("rope_theta")), "missing field `rope_theta`"},
        {with_lm(kLm.with("rope_scaling", "null")), "invalid type: null, expected struct RopeScalingConfig"},
        {with_lm(kLm.with("rope_scaling", "7")), "invalid type: integer `7`, expected struct RopeScalingConfig"},
        {with_lm(kLm.with("use_mup", "null")), "invalid type: null, expected a boolean"},
        {with_lm(kLm.with("no_rope", "0")), "invalid type: integer `0`, expected a boolean"},
        {with_lm(kLm.with("hidden_size", "-1")), "invalid value: integer `-1`, expected u64"},
        {with_lm(kLm.with("bos_token_id", "9223372036854775808")),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {with_lm(kLm.with("eos_token_id", "2.0")), "invalid type: floating point `2.0`, expected i64"},
        {with_lm(kLm.with("rms_norm_eps", "true")), "invalid type: boolean `true`, expected f32"},
        {with_lm(kLm.with("kv_channels", "64.0")), "invalid type: floating point `64.0`, expected u64"},
        {with_lm(kLm.with("hidden_size", "1").with("hidden_size", "1")), "ok"},  // with() replaces: no duplicate
        {lm_array(10), "invalid length 10, expected struct MiniCpm4Config with 18 elements"},
        {lm_array(11), "invalid length 12, expected struct MiniCpm4Config with 18 elements"},
        {lm_array(15), "invalid length 15, expected struct MiniCpm4Config with 18 elements"},
        {with_lm_raw(kLmFull.array(18).substr(0, kLmFull.array(18).size() - 1) + ", 0]"), "trailing characters"},
        {with_lm(kLm.with("rope_scaling", "[]")), "invalid length 0, expected struct RopeScalingConfig with 4 elements"},
        {with_lm(kLm.with("rope_scaling", "[\"t\", [], []]")),
         "invalid length 3, expected struct RopeScalingConfig with 4 elements"},
        {with_lm(kLm.with("rope_scaling", "{}")), "missing field `type`"},
        {with_lm(kLm.with("rope_scaling", kRope.without("long_factor").without("short_factor").object())),
         "missing field `long_factor`"},
        {with_lm(kLm.with("rope_scaling", kRope.with("long_factor", "[1, \"x\"]").object())),
         "invalid type: string \"x\", expected f32"},
        {with_lm(kLm.with("rope_scaling", kRope.with("type", "null").object())), "invalid type: null, expected a string"},
        {with_lm(kLm.with("rope_scaling", kRope.with("short_factor", "null").object())),
         "invalid type: null, expected a sequence"},
        {"{\"lm_config\": {\"bos_token_id\": 1,}}", "trailing comma"},
        {"{\"lm_config\" {}}", "expected `:`"},
        {"{\"lm_config\": {}", "missing field `bos_token_id`"},
        {"{\"patch_size\": 4", "EOF while parsing an object"},
        {"{\"patch_size\": ", "EOF while parsing a value"},
        {"[4", "invalid type: integer `4`, expected struct MiniCpm4Config"},
        {"{\"x\": [1, 2}", "expected `,` or `]`"},
    };
    // "ok" marks the one case that must parse. It shows that chained with() calls on one key leave
    // no duplicate field.
    for (const auto& [text, description] : cases) {
        const auto config = VoxCpm2Config::from_json(text);
        if (description == "ok") {
            EXPECT_TRUE(config.has_value()) << text;
            continue;
        }
        // ASSERT ends the test at the first document that is wrongly accepted. error() is read
        // only after that check.
        ASSERT_FALSE(config.has_value()) << text;
        EXPECT_EQ(config.error().description(), description) << text;
    }
}

// Columns are 1-based and point at the character where reading stopped. In {"lm_config":{}},
// column 15 is the "}" closing the empty lm_config. In the duplicate case, column 28 is the
// closing quote of the second "patch_size". Empty input reports column 0. For "{} []" the missing
// field is found at column 2, before the trailing text is looked at.
TEST(VoxCpm2ConfigFromJson, ErrorsTellWhereReadingStopped) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{\"lm_config\":{}}", "missing field `bos_token_id` at line 1 column 15"},
        {"[]", "invalid length 0, expected struct VoxCpm2Config with 13 elements at line 1 column 2"},
        {"{\"patch_size\":4,\"patch_size\":4}", "duplicate field `patch_size` at line 1 column 28"},
        {"{\n  \"patch_size\": 4.0\n}", "invalid type: floating point `4.0`, expected u64 at line 2 column 19"},
        {"{\"dit_config\": [1]}", "invalid length 6, expected struct VoxCpmDitConfig with 7 elements at line 1 column 18"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{} []", "missing field `lm_config` at line 1 column 2"},
    };
    for (const auto& [text, message] : cases) {
        const auto config = VoxCpm2Config::from_json(text);
        ASSERT_FALSE(config.has_value()) << text;
        EXPECT_EQ(config.error().message(), message) << text;
    }
    // A missing field is a data error. A document cut off inside an object is an end-of-input
    // error.
    EXPECT_EQ(VoxCpm2Config::from_json("{}").error().category(), JsonError::Category::Data);
    EXPECT_EQ(VoxCpm2Config::from_json("{").error().category(), JsonError::Category::Eof);
}

TEST(VoxCpm2ConfigFromJson, EveryProperPrefixFails) {
    const std::string text = kTop.with("audio_vae_config", R"({"sr_bin_boundaries": [1, 2], "extra": [{"k": "v"}]})")
                                 .with("dtype", "\"f\\u0031\"")
                                 .object();
    // The full text must parse, or failing prefixes would prove nothing.
    ASSERT_TRUE(VoxCpm2Config::from_json(text).has_value());
    // n runs from 0, the empty string, to one short of the full length. No prefix of an object is
    // a complete value.
    for (std::size_t n = 0; n < text.size(); ++n)
        EXPECT_FALSE(VoxCpm2Config::from_json(text.substr(0, n)).has_value()) << text.substr(0, n);
}

// The defaults are checked field by field, then compared with what the parser gives for a missing
// VAE record.
TEST(AudioVaeConfig, DefaultsAndTheEffectiveSettings) {
    const AudioVaeConfig d = AudioVaeConfig::defaults();
    EXPECT_EQ(d.encoder_dim, 128u);
    EXPECT_EQ(d.encoder_rates, (std::vector<std::uint64_t>{2, 5, 8, 8}));
    EXPECT_EQ(d.latent_dim, 64u);
    EXPECT_EQ(d.decoder_dim, 2048u);
    EXPECT_EQ(d.decoder_rates, (std::vector<std::uint64_t>{8, 6, 5, 2, 2, 2}));
    EXPECT_TRUE(d.depthwise);
    EXPECT_EQ(d.sample_rate, 16000u);
    EXPECT_EQ(d.out_sample_rate, 48000u);
    EXPECT_FALSE(d.use_noise_block);
    EXPECT_EQ(d.sr_bin_boundaries, (std::vector<std::int32_t>{20000, 30000, 40000}));
    EXPECT_EQ(d.cond_type, "scale_bias");
    EXPECT_EQ(d.cond_dim, 128u);
    EXPECT_FALSE(d.cond_out_layer);

    // An absent key, null and an empty record all come to the same effective settings.
    const auto absent = read_ok(kTop.object());
    const auto null = read_ok(with("audio_vae_config", "null"));
    const auto empty = read_ok(with("audio_vae_config", "{}"));
    // effective_audio_vae_config gives the defaults both when no record was stored (absent or
    // null) and when an empty record was filled with defaults.
    EXPECT_EQ(absent.effective_audio_vae_config(), d);
    EXPECT_EQ(null.effective_audio_vae_config(), d);
    EXPECT_EQ(empty.effective_audio_vae_config(), d);
    // A record with one key overrides only that field of the effective settings.
    EXPECT_EQ(read_ok(with_vae("out_sample_rate", "24000")).effective_audio_vae_config().out_sample_rate, 24000u);
}

// head_dim is kv_channels when set, otherwise hidden_size / num_attention_heads by integer
// division: 1000 / 3 gives 333, and zero heads gives 0.
TEST(MiniCpm4Config, HeadDim) {
    struct Case {
        std::uint64_t hidden_size;
        std::uint64_t heads;
        std::optional<std::uint64_t> kv_channels;
        std::uint64_t head_dim;
    };
    const Case cases[] = {
        {1024, 16, std::nullopt, 64},
        {1024, 16, 128, 128},
        {1000, 3, std::nullopt, 333},
        {1024, 0, std::nullopt, 0},  // not buildable; no division by zero
    };
    // Only these three fields are set on a default-constructed config. head_dim must not depend on
    // the others.
    for (const Case& c : cases) {
        MiniCpm4Config config;
        config.hidden_size = c.hidden_size;
        config.num_attention_heads = c.heads;
        config.kv_channels = c.kv_channels;
        EXPECT_EQ(config.head_dim(), c.head_dim) << c.hidden_size << "/" << c.heads;
    }
}

// residual_lm_config copies lm_config, then sets num_hidden_layers from residual_lm_num_layers
// (default 8), vocab_size to 0 and no_rope from residual_lm_no_rope. kv_channels 96 is carried
// over, so head_dim matches.
TEST(VoxCpm2Config, ResidualLmConfig) {
    const VoxCpm2Config base = read_ok(with_lm(kLm.with("kv_channels", "96")));
    const MiniCpm4Config residual = base.residual_lm_config();
    EXPECT_EQ(residual.num_hidden_layers, 8u);
    EXPECT_EQ(residual.vocab_size, 0u);
    EXPECT_FALSE(residual.no_rope);
    MiniCpm4Config expected = base.lm_config;
    expected.num_hidden_layers = 8;
    expected.vocab_size = 0;
    EXPECT_EQ(residual, expected);
    EXPECT_EQ(residual.head_dim(), base.lm_config.head_dim());

    // Both residual keys are appended to kTop. Only the residual copy picks them up, and lm_config
    // keeps its own no_rope.
    const VoxCpm2Config no_rope = read_ok(kTop.with("residual_lm_no_rope", "true").with("residual_lm_num_layers", "3").object());
    EXPECT_TRUE(no_rope.residual_lm_config().no_rope);
    EXPECT_EQ(no_rope.residual_lm_config().num_hidden_layers, 3u);
    EXPECT_FALSE(no_rope.lm_config.no_rope);

    // lm_config's no_rope is not carried over. The residual copy takes no_rope only from
    // residual_lm_no_rope.
    const VoxCpm2Config lm_no_rope = read_ok(with_lm(kLm.with("no_rope", "true")));
    EXPECT_FALSE(lm_no_rope.residual_lm_config().no_rope);

    // The copy owns its lists.
    MiniCpm4Config changed = base.residual_lm_config();
    // Changing the copy's factor lists leaves the base config's lists as they were.
    changed.rope_scaling.long_factor.push_back(9.0f);
    changed.rope_scaling.short_factor.clear();
    EXPECT_EQ(base.lm_config.rope_scaling.long_factor, (std::vector<float>{1.0f, 2.5f}));
    EXPECT_EQ(base.lm_config.rope_scaling.short_factor, (std::vector<float>{0.5f}));
}

}  // namespace
}  // namespace tessalin
