/*
 * Builds the VoxCpm2Config values that the tree tests construct models from. One is a tiny model
 * that gives each optional member a value. The other carries the published model's dimensions and
 * leaves most other fields at their defaults. Each call returns a fresh value, so a test may
 * change its copy without affecting other tests.
 */
#pragma once

// Configurations the tree tests build from.

#include "config/config.hpp"

namespace tessalin::tree_test {

// A small model that exercises every optional member: vocabulary, rotary tables, depthwise
// convolutions, noise blocks and sample-rate conditioning.
inline VoxCpm2Config small_config() {
    VoxCpm2Config config;
    auto& lm = config.lm_config;
    lm.bos_token_id = 1;
    lm.eos_token_id = 2;
    lm.hidden_size = 32;
    lm.intermediate_size = 48;
    // 16 equals the rope scaling's original length below, so the short factors are chosen and the
    // magnitude is 1.
    lm.max_position_embeddings = 16;
    lm.num_attention_heads = 4;
    lm.num_hidden_layers = 2;
    // 4 query heads over 2 key/value heads, so each key/value head serves two query heads.
    lm.num_key_value_heads = 2;
    lm.rms_norm_eps = 1e-5f;
    // The head width is 32 / 4 = 8, which gives 4 frequencies and hence 4 factors in each list.
    // The long list comes first.
    lm.rope_scaling = RopeScalingConfig{"longrope", {1.0f, 1.5f, 2.0f, 2.5f}, {1.0f, 1.1f, 1.2f, 1.3f}, 16};
    lm.vocab_size = 10;
    lm.use_mup = true;
    lm.scale_emb = 12.0f;
    lm.dim_model_base = 256.0f;
    lm.scale_depth = 1.4f;
    lm.rope_theta = 10000.0f;
    config.feat_dim = 6;
    config.residual_lm_num_layers = 1;
    config.scalar_quantization_latent_dim = 5;
    config.encoder_config = VoxCpmEncoderConfig{16, 24, 2, 1, 8};
    config.dit_config.hidden_dim = 24;
    config.dit_config.ffn_dim = 40;
    config.dit_config.num_heads = 2;
    config.dit_config.num_layers = 1;
    config.dit_config.kv_channels = 8;
    AudioVaeConfig vae;
    vae.encoder_dim = 4;
    // The rates multiply to 6, so the encoder gives one latent frame per 6 samples.
    vae.encoder_rates = {2, 3};
    vae.latent_dim = 6;
    vae.decoder_dim = 16;
    // The decoder rates multiply to 6 as well, so one latent frame decodes to 6 samples.
    vae.decoder_rates = {3, 2};
    vae.use_noise_block = true;
    // Two boundaries give three sample-rate bins: below 20000, from 20000 up to 30000, and from
    // 30000 up.
    vae.sr_bin_boundaries = std::vector<std::int32_t>{20000, 30000};
    config.audio_vae_config = vae;
    return config;
}

// The published model's sizes: hidden 2048, 16 heads, 4 key/value heads, 28 layers,
// FFN 6144, vocabulary 73448; head width 128 in every stack; defaults elsewhere.
inline VoxCpm2Config full_size_config() {
    VoxCpm2Config config;
    auto& lm = config.lm_config;
    lm.bos_token_id = 1;
    lm.eos_token_id = 2;
    lm.hidden_size = 2048;
    lm.intermediate_size = 6144;
    lm.max_position_embeddings = 32768;
    lm.num_attention_heads = 16;
    lm.num_hidden_layers = 28;
    lm.num_key_value_heads = 4;
    lm.rms_norm_eps = 1e-5f;
    // The head width is 2048 / 16 = 128, which gives 64 factors. With L = O = 32768 the short list
    // is chosen, and all-ones factors leave every frequency unscaled.
    lm.rope_scaling = RopeScalingConfig{"longrope", std::vector<float>(64, 1.0f), std::vector<float>(64, 1.0f), 32768};
    lm.vocab_size = 73448;
    lm.scale_emb = 12.0f;
    lm.dim_model_base = 256.0f;
    lm.scale_depth = 1.4f;
    lm.rope_theta = 10000.0f;
    // 128 matches the language model's head width of 2048 / 16.
    config.encoder_config.kv_channels = 128;
    config.dit_config.kv_channels = 128;
    return config;
}

}  // namespace tessalin::tree_test
