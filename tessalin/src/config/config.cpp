/*
 * Maps each configuration record to its JSON keys through constant field tables. Each entry binds
 * one member to a key and marks the key required or defaulted. read_record takes a table together
 * with the record's name and the name of its array form, which are used in its messages. Nested
 * records are read through their own deserialize. from_json reads the top record and then requires
 * the reader to finish. head_dim and residual_lm_config derive values from records that have
 * already been read.
 */
#include "config/config.hpp"

#include "json/json_reader.hpp"
#include "json/json_record.hpp"

namespace tessalin {
namespace {

constexpr JsonKey required = JsonKey::Required;
constexpr JsonKey defaulted = JsonKey::Defaulted;

// The tables list fields in declaration order, because that order is also the record's array form.
// The spec's "4 elements" matches the four entries here.
constexpr JsonField<RopeScalingConfig> kRopeScalingFields[] = {
    json_field<&RopeScalingConfig::type>("type", required),
    json_field<&RopeScalingConfig::long_factor>("long_factor", required),
    json_field<&RopeScalingConfig::short_factor>("short_factor", required),
    json_field<&RopeScalingConfig::original_max_position_embeddings>("original_max_position_embeddings", required),
};

// Eighteen entries, matching "18 elements" below. Only use_mup, kv_channels and no_rope are
// defaulted; every other key must appear.
constexpr JsonField<MiniCpm4Config> kMiniCpm4Fields[] = {
    json_field<&MiniCpm4Config::bos_token_id>("bos_token_id", required),
    json_field<&MiniCpm4Config::eos_token_id>("eos_token_id", required),
    json_field<&MiniCpm4Config::hidden_size>("hidden_size", required),
    json_field<&MiniCpm4Config::intermediate_size>("intermediate_size", required),
    json_field<&MiniCpm4Config::max_position_embeddings>("max_position_embeddings", required),
    json_field<&MiniCpm4Config::num_attention_heads>("num_attention_heads", required),
    json_field<&MiniCpm4Config::num_hidden_layers>("num_hidden_layers", required),
    json_field<&MiniCpm4Config::num_key_value_heads>("num_key_value_heads", required),
    json_field<&MiniCpm4Config::rms_norm_eps>("rms_norm_eps", required),
    json_field<&MiniCpm4Config::rope_scaling>("rope_scaling", required),
    json_field<&MiniCpm4Config::vocab_size>("vocab_size", required),
    json_field<&MiniCpm4Config::use_mup>("use_mup", defaulted),
    json_field<&MiniCpm4Config::scale_emb>("scale_emb", required),
    json_field<&MiniCpm4Config::dim_model_base>("dim_model_base", required),
    json_field<&MiniCpm4Config::scale_depth>("scale_depth", required),
    json_field<&MiniCpm4Config::rope_theta>("rope_theta", required),
    json_field<&MiniCpm4Config::kv_channels>("kv_channels", defaulted),
    json_field<&MiniCpm4Config::no_rope>("no_rope", defaulted),
};

// Every key here is defaulted. This spec, like those for CfmConfig and AudioVaeConfig, passes no
// array-form name ({}).
constexpr JsonField<VoxCpmEncoderConfig> kEncoderFields[] = {
    json_field<&VoxCpmEncoderConfig::hidden_dim>("hidden_dim", defaulted),
    json_field<&VoxCpmEncoderConfig::ffn_dim>("ffn_dim", defaulted),
    json_field<&VoxCpmEncoderConfig::num_heads>("num_heads", defaulted),
    json_field<&VoxCpmEncoderConfig::num_layers>("num_layers", defaulted),
    json_field<&VoxCpmEncoderConfig::kv_channels>("kv_channels", defaulted),
};

constexpr JsonField<CfmConfig> kCfmFields[] = {
    json_field<&CfmConfig::sigma_min>("sigma_min", defaulted),
    json_field<&CfmConfig::solver>("solver", defaulted),
    json_field<&CfmConfig::t_scheduler>("t_scheduler", defaulted),
    json_field<&CfmConfig::training_cfg_rate>("training_cfg_rate", defaulted),
    json_field<&CfmConfig::inference_cfg_rate>("inference_cfg_rate", defaulted),
    json_field<&CfmConfig::reg_loss_type>("reg_loss_type", defaulted),
    json_field<&CfmConfig::ratio_r_neq_t_range>("ratio_r_neq_t_range", defaulted),
    json_field<&CfmConfig::noise_cond_prob_range>("noise_cond_prob_range", defaulted),
    json_field<&CfmConfig::noise_cond_scale>("noise_cond_scale", defaulted),
};

// cfm_config is required, so a dit_config record must contain it even though every key inside
// CfmConfig is defaulted.
constexpr JsonField<VoxCpmDitConfig> kDitFields[] = {
    json_field<&VoxCpmDitConfig::hidden_dim>("hidden_dim", defaulted),
    json_field<&VoxCpmDitConfig::ffn_dim>("ffn_dim", defaulted),
    json_field<&VoxCpmDitConfig::num_heads>("num_heads", defaulted),
    json_field<&VoxCpmDitConfig::num_layers>("num_layers", defaulted),
    json_field<&VoxCpmDitConfig::kv_channels>("kv_channels", defaulted),
    json_field<&VoxCpmDitConfig::dit_mean_mode>("dit_mean_mode", defaulted),
    json_field<&VoxCpmDitConfig::cfm_config>("cfm_config", required),
};

// All thirteen keys are defaulted, so an empty record gives the member initialisers of
// AudioVaeConfig.
constexpr JsonField<AudioVaeConfig> kAudioVaeFields[] = {
    json_field<&AudioVaeConfig::encoder_dim>("encoder_dim", defaulted),
    json_field<&AudioVaeConfig::encoder_rates>("encoder_rates", defaulted),
    json_field<&AudioVaeConfig::latent_dim>("latent_dim", defaulted),
    json_field<&AudioVaeConfig::decoder_dim>("decoder_dim", defaulted),
    json_field<&AudioVaeConfig::decoder_rates>("decoder_rates", defaulted),
    json_field<&AudioVaeConfig::depthwise>("depthwise", defaulted),
    json_field<&AudioVaeConfig::sample_rate>("sample_rate", defaulted),
    json_field<&AudioVaeConfig::out_sample_rate>("out_sample_rate", defaulted),
    json_field<&AudioVaeConfig::use_noise_block>("use_noise_block", defaulted),
    json_field<&AudioVaeConfig::sr_bin_boundaries>("sr_bin_boundaries", defaulted),
    json_field<&AudioVaeConfig::cond_type>("cond_type", defaulted),
    json_field<&AudioVaeConfig::cond_dim>("cond_dim", defaulted),
    json_field<&AudioVaeConfig::cond_out_layer>("cond_out_layer", defaulted),
};

// The optional audio-VAE record has a reader of its own (JSON null is none).
constexpr JsonField<VoxCpm2Config> audio_vae_config_field() {
    // A custom reader is used because AudioVaeConfig::deserialize returns an optional. Its result,
    // including none for JSON null, is stored as it is, and a read error is passed on.
    return {"audio_vae_config", defaulted, [](JsonReader& r, VoxCpm2Config& config) -> JsonResult<void> {
                auto value = AudioVaeConfig::deserialize(r);
                if (!value) return std::unexpected(std::move(value.error()));
                config.audio_vae_config = std::move(*value);
                return {};
            }};
}

// Thirteen entries, matching the spec below. lm_config, encoder_config and dit_config are
// required; the rest are defaulted.
constexpr JsonField<VoxCpm2Config> kVoxCpm2Fields[] = {
    json_field<&VoxCpm2Config::lm_config>("lm_config", required),
    json_field<&VoxCpm2Config::patch_size>("patch_size", defaulted),
    json_field<&VoxCpm2Config::feat_dim>("feat_dim", defaulted),
    json_field<&VoxCpm2Config::residual_lm_num_layers>("residual_lm_num_layers", defaulted),
    json_field<&VoxCpm2Config::residual_lm_no_rope>("residual_lm_no_rope", defaulted),
    json_field<&VoxCpm2Config::scalar_quantization_latent_dim>("scalar_quantization_latent_dim", defaulted),
    json_field<&VoxCpm2Config::scalar_quantization_scale>("scalar_quantization_scale", defaulted),
    json_field<&VoxCpm2Config::encoder_config>("encoder_config", required),
    json_field<&VoxCpm2Config::dit_config>("dit_config", required),
    audio_vae_config_field(),
    json_field<&VoxCpm2Config::max_length>("max_length", defaulted),
    json_field<&VoxCpm2Config::device>("device", defaulted),
    json_field<&VoxCpm2Config::dtype>("dtype", defaulted),
};

}  // namespace

JsonResult<RopeScalingConfig> RopeScalingConfig::deserialize(JsonReader& reader) {
    return read_record(reader, JsonRecordSpec<RopeScalingConfig>{
                                   "struct RopeScalingConfig", "struct RopeScalingConfig with 4 elements", kRopeScalingFields});
}

JsonResult<MiniCpm4Config> MiniCpm4Config::deserialize(JsonReader& reader) {
    return read_record(reader, JsonRecordSpec<MiniCpm4Config>{
                                   "struct MiniCpm4Config", "struct MiniCpm4Config with 18 elements", kMiniCpm4Fields});
}

JsonResult<VoxCpmEncoderConfig> VoxCpmEncoderConfig::deserialize(JsonReader& reader) {
    return read_record(reader, JsonRecordSpec<VoxCpmEncoderConfig>{"struct VoxCpmEncoderConfig", {}, kEncoderFields});
}

JsonResult<CfmConfig> CfmConfig::deserialize(JsonReader& reader) {
    return read_record(reader, JsonRecordSpec<CfmConfig>{"struct CfmConfig", {}, kCfmFields});
}

JsonResult<VoxCpmDitConfig> VoxCpmDitConfig::deserialize(JsonReader& reader) {
    return read_record(reader, JsonRecordSpec<VoxCpmDitConfig>{
                                   "struct VoxCpmDitConfig", "struct VoxCpmDitConfig with 7 elements", kDitFields});
}

// Null is consumed before any record is read and gives none. effective_audio_vae_config later
// replaces none with every default.
JsonResult<std::optional<AudioVaeConfig>> AudioVaeConfig::deserialize(JsonReader& reader) {
    auto null = reader.read_null_if_present();
    if (!null) return std::unexpected(std::move(null.error()));
    if (*null) return std::optional<AudioVaeConfig>();
    auto record = read_record(reader, JsonRecordSpec<AudioVaeConfig>{"struct AudioVaeConfig", {}, kAudioVaeFields});
    if (!record) return std::unexpected(std::move(record.error()));
    return std::optional<AudioVaeConfig>(std::move(*record));
}

JsonResult<VoxCpm2Config> VoxCpm2Config::from_json(std::string_view text) {
    JsonReader reader(text);
    auto config = read_record(reader, JsonRecordSpec<VoxCpm2Config>{
                                          "struct VoxCpm2Config", "struct VoxCpm2Config with 13 elements", kVoxCpm2Fields});
    if (!config) return config;
    // finish runs only after the record has been read. A failure there, such as text left after
    // the record, replaces the configuration with its error.
    if (auto end = reader.finish(); !end) return std::unexpected(std::move(end.error()));
    return config;
}

// A present kv_channels wins even when it differs from the quotient. Otherwise, for example,
// hidden_size 1024 with 16 heads gives 64, and 1000 with 16 heads gives 62.
std::uint64_t MiniCpm4Config::head_dim() const {
    if (kv_channels) return *kv_channels;
    if (num_attention_heads == 0) return 0;
    return hidden_size / num_attention_heads;
}

// The copy keeps every other lm_config field, such as hidden_size, the rope settings and the token
// ids. Setting vocab_size to 0 gives the residual model no vocabulary.
MiniCpm4Config VoxCpm2Config::residual_lm_config() const {
    MiniCpm4Config config = lm_config;
    config.num_hidden_layers = residual_lm_num_layers;
    config.vocab_size = 0;
    config.no_rope = residual_lm_no_rope;
    return config;
}

}  // namespace tessalin
