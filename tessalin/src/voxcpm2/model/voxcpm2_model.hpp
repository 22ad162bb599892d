#pragma once

// The whole VoxCPM2 model tree. Every module registers its children in declaration order
// under their field names, so `named_parameters()` yields the checkpoint tensor names
// (`base_lm.layers.0.self_attn.qkv_proj.weight`, `audio_vae.decoder.blocks.2.up.conv.bias`).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "audiovae/vae.hpp"
#include "config/config.hpp"
#include "error/voxcpm_error.hpp"
#include "locdit/local_dit.hpp"
#include "locdit/unified_cfm.hpp"
#include "minicpm4/layers.hpp"
#include "minicpm4/kv_cache.hpp"
#include "minicpm4/minicpm_model.hpp"
#include "minicpm4/tree_module.hpp"
#include "tensor/compute_device.hpp"
#include "voxcpm2/model/generate.hpp"
#include "voxcpm2/model/loc_enc.hpp"
#include "voxcpm2/model/model_inputs.hpp"
#include "voxcpm2/wrapper/progress_tracker.hpp"

namespace tessalin {

class ScalarQuantizationLayer : public TreeModule {
public:
    ScalarQuantizationLayer(std::uint64_t hidden_size, std::uint64_t latent_dim, std::uint64_t scale,
                            const ComputeDevice& device);

    std::shared_ptr<Linear> in_proj;   // H -> Q
    std::shared_ptr<Linear> out_proj;  // Q -> H
    double scale;

    // out_proj(round(tanh(in_proj(h)) * scale) / scale), rounding halves to even: h [.., H].
    torch::Tensor forward(const torch::Tensor& h) const;
};

// The configuration of the patch encoder's or the LocDiT's stack: lm_config with the
// stack's width, depth, heads and head width, and no vocabulary.
MiniCpm4Config derived_stack_config(const MiniCpm4Config& lm_config, std::uint64_t hidden_dim,
                                    std::uint64_t ffn_dim, std::uint64_t num_heads, std::uint64_t num_layers,
                                    std::optional<std::uint64_t> kv_channels);

class VoxCpm2Model : public TreeModule {
public:
    // Builds the whole tree on `device` from `config` (kept as read in `config`). Fails with
    // InvalidConfig for a configuration that cannot be built; libtorch failures become errors.
    static Result<std::shared_ptr<VoxCpm2Model>> build(const VoxCpm2Config& config, const ComputeDevice& device);

    // Draws the initial value of every parameter whose full tensor name is not in
    // `applied_names` and that has not been initialised yet. The loader calls it once after
    // applying the checkpoint files; values applied from a checkpoint are never overwritten.
    Result<void> initialize_unloaded_parameters(const std::unordered_set<std::string>& applied_names);
    // The same for a tree on the meta device: the values go to the sink (see
    // hand_unloaded_values), and so do the rotary tables.
    Result<void> hand_unloaded_values(const std::unordered_set<std::string>& applied_names, ParameterSink& sink);

    // Generates latent patches for a batch of prompts: the prefill, then one patch per step and
    // sequence until every sequence's stop head has said stop (read back every few steps) or
    // the step bound is reached. `cancel` is asked before every step (Cancelled when it says
    // so); `progress` hears the seconds of audio generated so far. `prefill_lengths` gives the
    // real length of each row of a right-padded batch. Stderr lines under VOXCPM_PROFILE.
    Result<GenerateOutput> generate(const ModelInputs& inputs, const GenerateSettings& settings,
                                    const CancelPoller& cancel, ProgressTracker* progress,
                                    std::optional<std::vector<std::uint64_t>> prefill_lengths) const;

    VoxCpm2Model(const VoxCpm2Config& config, std::shared_ptr<MiniCpmModel> base_lm,
                 std::shared_ptr<MiniCpmModel> residual_lm, std::shared_ptr<VoxCpmLocEnc> feat_encoder,
                 std::shared_ptr<UnifiedCfm> feat_decoder, std::shared_ptr<AudioVae> audio_vae,
                 const ComputeDevice& device);

    std::shared_ptr<MiniCpmModel> base_lm;
    std::shared_ptr<MiniCpmModel> residual_lm;
    std::shared_ptr<VoxCpmLocEnc> feat_encoder;
    std::shared_ptr<UnifiedCfm> feat_decoder;
    std::shared_ptr<ScalarQuantizationLayer> fsq_layer;
    std::shared_ptr<Linear> enc_to_lm_proj;      // E -> H
    std::shared_ptr<Linear> lm_to_dit_proj;      // H -> D
    std::shared_ptr<Linear> res_to_dit_proj;     // H -> D
    std::shared_ptr<Linear> fusion_concat_proj;  // 2H -> H
    std::shared_ptr<Linear> stop_proj;           // H -> H
    std::shared_ptr<Linear> stop_head;           // H -> 2, no bias
    std::shared_ptr<AudioVae> audio_vae;
    VoxCpm2Config config;  // as read; audio_vae_config stays absent when config.json has none
    // Key/value caches of both language models kept between generations.
    std::shared_ptr<KvCacheStore> base_caches = std::make_shared<KvCacheStore>();
    std::shared_ptr<KvCacheStore> residual_caches = std::make_shared<KvCacheStore>();
};

}  // namespace tessalin
