#pragma once

// The model configuration records read from config.json.
// Field order is declaration order, which is also each record's array form.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/json_error.hpp"
#include "json/json_result.hpp"

namespace tessalin {

class JsonReader;  // the strict pull reader (json/json_reader.hpp)

struct RopeScalingConfig {
    std::string type;
    std::vector<float> long_factor;
    std::vector<float> short_factor;
    std::uint64_t original_max_position_embeddings = 0;

    static JsonResult<RopeScalingConfig> deserialize(JsonReader& reader);
    bool operator==(const RopeScalingConfig&) const = default;
};

struct MiniCpm4Config {
    std::int64_t bos_token_id = 0;
    std::int64_t eos_token_id = 0;
    std::uint64_t hidden_size = 0;
    std::uint64_t intermediate_size = 0;
    std::uint64_t max_position_embeddings = 0;
    std::uint64_t num_attention_heads = 0;
    std::uint64_t num_hidden_layers = 0;
    std::uint64_t num_key_value_heads = 0;
    float rms_norm_eps = 0.0f;
    RopeScalingConfig rope_scaling;
    std::uint64_t vocab_size = 0;
    bool use_mup = true;
    float scale_emb = 0.0f;
    float dim_model_base = 0.0f;
    float scale_depth = 0.0f;
    float rope_theta = 0.0f;
    std::optional<std::uint64_t> kv_channels;
    bool no_rope = false;

    // The head width: kv_channels when present, else hidden_size / num_attention_heads
    // (remainder dropped). A configuration with num_attention_heads == 0 cannot be built and
    // must be rejected before use; head_dim() then gives 0 instead of dividing by zero.
    std::uint64_t head_dim() const;

    static JsonResult<MiniCpm4Config> deserialize(JsonReader& reader);
    bool operator==(const MiniCpm4Config&) const = default;
};

struct VoxCpmEncoderConfig {
    std::uint64_t hidden_dim = 1024;
    std::uint64_t ffn_dim = 4096;
    std::uint64_t num_heads = 16;
    std::uint64_t num_layers = 4;
    std::optional<std::uint64_t> kv_channels;

    static JsonResult<VoxCpmEncoderConfig> deserialize(JsonReader& reader);
    bool operator==(const VoxCpmEncoderConfig&) const = default;
};

struct CfmConfig {
    float sigma_min = 1e-6f;
    std::string solver = "euler";
    std::string t_scheduler = "log-norm";
    float training_cfg_rate = 0.1f;
    float inference_cfg_rate = 1.0f;
    std::string reg_loss_type = "l1";
    std::pair<float, float> ratio_r_neq_t_range{0.25f, 0.75f};
    std::pair<float, float> noise_cond_prob_range{0.0f, 0.0f};
    float noise_cond_scale = 0.0f;

    static JsonResult<CfmConfig> deserialize(JsonReader& reader);
    bool operator==(const CfmConfig&) const = default;
};

struct VoxCpmDitConfig {
    std::uint64_t hidden_dim = 1024;
    std::uint64_t ffn_dim = 4096;
    std::uint64_t num_heads = 16;
    std::uint64_t num_layers = 4;
    std::optional<std::uint64_t> kv_channels;
    bool dit_mean_mode = false;
    CfmConfig cfm_config;

    static JsonResult<VoxCpmDitConfig> deserialize(JsonReader& reader);
    bool operator==(const VoxCpmDitConfig&) const = default;
};

struct AudioVaeConfig {
    std::uint64_t encoder_dim = 128;
    std::vector<std::uint64_t> encoder_rates{2, 5, 8, 8};
    std::uint64_t latent_dim = 64;
    std::uint64_t decoder_dim = 2048;
    std::vector<std::uint64_t> decoder_rates{8, 6, 5, 2, 2, 2};
    bool depthwise = true;
    std::uint64_t sample_rate = 16000;
    std::uint64_t out_sample_rate = 48000;
    bool use_noise_block = false;
    std::optional<std::vector<std::int32_t>> sr_bin_boundaries{std::vector<std::int32_t>{20000, 30000, 40000}};
    std::string cond_type = "scale_bias";
    std::uint64_t cond_dim = 128;
    bool cond_out_layer = false;

    // Every key at its default.
    static AudioVaeConfig defaults() { return AudioVaeConfig{}; }
    // Reads an optional record: JSON null gives none.
    static JsonResult<std::optional<AudioVaeConfig>> deserialize(JsonReader& reader);
    bool operator==(const AudioVaeConfig&) const = default;
};

struct VoxCpm2Config {
    MiniCpm4Config lm_config;
    std::uint64_t patch_size = 4;
    std::uint64_t feat_dim = 64;
    std::uint64_t residual_lm_num_layers = 8;
    bool residual_lm_no_rope = false;
    std::uint64_t scalar_quantization_latent_dim = 512;
    std::uint64_t scalar_quantization_scale = 9;
    VoxCpmEncoderConfig encoder_config;
    VoxCpmDitConfig dit_config;
    std::optional<AudioVaeConfig> audio_vae_config;
    std::uint64_t max_length = 8192;
    std::string device = "cuda";
    std::string dtype = "float32";

    // Reads the whole text of config.json.
    static JsonResult<VoxCpm2Config> from_json(std::string_view text);

    // A fresh configuration for the residual language model: lm_config with
    // num_hidden_layers = residual_lm_num_layers, vocab_size = 0 and no_rope = residual_lm_no_rope.
    MiniCpm4Config residual_lm_config() const;

    // The audio-VAE settings in effect: audio_vae_config, or every default when none.
    AudioVaeConfig effective_audio_vae_config() const {
        return audio_vae_config ? *audio_vae_config : AudioVaeConfig::defaults();
    }

    bool operator==(const VoxCpm2Config&) const = default;
};

}  // namespace tessalin
