/*
 * Builds the VoxCPM2 model tree and supplies values for the parameters a checkpoint did not give.
 * build runs build_tree under guard_library_call. build_tree checks the configuration and each
 * part's sizes, then creates the two language models, the patch encoder, the LocDiT decoder and
 * the audio VAE in that order. It passes them to the constructor, which registers them, together
 * with the projection layers it makes itself, under their field names. The two unloaded-value
 * methods both treat a parameter as unloaded when its full name is missing from the loader's set
 * of applied names.
 */
#include "voxcpm2/model/voxcpm2_model.hpp"

#include <utility>

#include <fmt/format.h>
#include <torch/types.h>

#include "error/guard.hpp"
#include "minicpm4/size_check.hpp"

namespace tessalin {

// scale is kept as a double so that forward multiplies and divides by it in floating point;
// in_proj narrows H to Q and out_proj widens Q back to H.
ScalarQuantizationLayer::ScalarQuantizationLayer(std::uint64_t hidden_size, std::uint64_t latent_dim,
                                                 std::uint64_t scale_, const ComputeDevice& device)
    : TreeModule("ScalarQuantizationLayer"), scale(static_cast<double>(scale_)) {
    in_proj = register_module("in_proj", std::make_shared<Linear>(hidden_size, latent_dim, true, device));
    out_proj = register_module("out_proj", std::make_shared<Linear>(latent_dim, hidden_size, true, device));
}

torch::Tensor ScalarQuantizationLayer::forward(const torch::Tensor& h) const {
    // tanh bounds each latent to (-1, 1), so after scaling and rounding a channel takes at most
    // 2*scale+1 levels. For example, with scale 9, a tanh of 0.43 becomes 3.87, rounds to 4, and
    // comes back as 0.444 before out_proj.
    return out_proj->forward(torch::round(torch::tanh(in_proj->forward(h)) * scale) / scale);
}

// Starts from a copy of lm_config, so every field not overwritten here is shared with the base
// model. vocab_size 0 marks the stack as having no vocabulary, whereas build_tree requires the
// base model to have one.
MiniCpm4Config derived_stack_config(const MiniCpm4Config& lm_config, std::uint64_t hidden_dim,
                                    std::uint64_t ffn_dim, std::uint64_t num_heads, std::uint64_t num_layers,
                                    std::optional<std::uint64_t> kv_channels) {
    MiniCpm4Config config = lm_config;
    config.hidden_size = hidden_dim;
    config.intermediate_size = ffn_dim;
    config.num_attention_heads = num_heads;
    config.num_hidden_layers = num_layers;
    config.kv_channels = kv_channels;
    config.vocab_size = 0;
    return config;
}

namespace {

// The sizes of the layers outside the stacks and the audio VAE.
Result<void> check_projection_sizes(const VoxCpm2Config& config) {
    // Dimension pairs are written as {out, in}, matching the Linear shapes the constructor
    // creates. res_to_dit_proj has the same shape as lm_to_dit_proj.
    const std::uint64_t h = config.lm_config.hidden_size;
    const std::uint64_t e = config.encoder_config.hidden_dim;
    const std::uint64_t d = config.dit_config.hidden_dim;
    const std::uint64_t q = config.scalar_quantization_latent_dim;
    // The constructor computes 2 * h without a check, so the product is checked here first. An
    // overflow becomes an error naming fusion_concat_proj instead of a wrapped width.
    auto doubled = checked_mul(h, 2, "the width of fusion_concat_proj");
    if (!doubled) return std::unexpected(doubled.error());
    for (const TensorSizeCheck& check : std::initializer_list<TensorSizeCheck>{
             TensorSizeCheck{{q, h}, "fsq_layer.in_proj"},
             TensorSizeCheck{{h, q}, "fsq_layer.out_proj"},
             TensorSizeCheck{{h, e}, "enc_to_lm_proj"},
             TensorSizeCheck{{d, h}, "lm_to_dit_proj"},
             TensorSizeCheck{{h, *doubled}, "fusion_concat_proj"},
             TensorSizeCheck{{h, h}, "stop_proj"},
         }) {
        // Stops at the first size that does not fit and returns its error; the later entries are
        // not checked.
        if (auto fits = check_tensor_size(check.dims, check.what); !fits) return fits;
    }
    return {};
}

// Each part is created only after its sizes pass. On any failure the error is returned and the
// parts already made are released with their shared pointers.
Result<std::shared_ptr<VoxCpm2Model>> build_tree(const VoxCpm2Config& config, const ComputeDevice& device) {
    // patch_size is later a divisor when latents are split into patches, so 0 is refused before
    // anything is allocated.
    if (config.patch_size == 0) {
        return std::unexpected(VoxCpmError::invalid_config("patch_size must be at least 1"));
    }
    if (config.lm_config.vocab_size == 0) {
        return std::unexpected(VoxCpmError::invalid_config(
            "lm_config: vocab_size must be at least 1 (the base language model needs its token embedding table)"));
    }

    // Both language models are built from lm_config-based settings; the residual one takes its
    // settings from residual_lm_config().
    auto base_lm = MiniCpmModel::create(config.lm_config, device, "lm_config");
    if (!base_lm) return std::unexpected(base_lm.error());
    auto residual_lm = MiniCpmModel::create(config.residual_lm_config(), device, "residual_lm");
    if (!residual_lm) return std::unexpected(residual_lm.error());

    const auto& enc = config.encoder_config;
    // VoxCpmLocEnc is created with make_shared and cannot return an error, so its input projection
    // size is checked here on its behalf.
    if (auto fits = check_tensor_size({enc.hidden_dim, config.feat_dim}, "feat_encoder.in_proj"); !fits) {
        return std::unexpected(fits.error());
    }
    auto encoder_stack = MiniCpmModel::create(
        derived_stack_config(config.lm_config, enc.hidden_dim, enc.ffn_dim, enc.num_heads, enc.num_layers,
                             enc.kv_channels),
        device, "encoder_config");
    if (!encoder_stack) return std::unexpected(encoder_stack.error());
    auto feat_encoder = std::make_shared<VoxCpmLocEnc>(config.feat_dim, std::move(*encoder_stack), device);

    const auto& dit = config.dit_config;
    auto estimator = VoxCpmLocDiTV2::create(
        config.feat_dim,
        derived_stack_config(config.lm_config, dit.hidden_dim, dit.ffn_dim, dit.num_heads, dit.num_layers,
                             dit.kv_channels),
        device);
    if (!estimator) return std::unexpected(estimator.error());
    // UnifiedCfm is also made with make_shared; the estimator's own sizes were already checked by
    // VoxCpmLocDiTV2::create.
    auto feat_decoder = std::make_shared<UnifiedCfm>(std::move(*estimator), config.feat_dim, dit);

    // Runs before the constructor, because the constructor builds fsq_layer and the projections
    // without any checks of its own.
    if (auto fits = check_projection_sizes(config); !fits) return std::unexpected(fits.error());

    auto audio_vae = AudioVae::create(config.effective_audio_vae_config(), device);
    if (!audio_vae) return std::unexpected(audio_vae.error());

    return std::make_shared<VoxCpm2Model>(config, std::move(*base_lm), std::move(*residual_lm),
                                          std::move(feat_encoder), std::move(feat_decoder), std::move(*audio_vae),
                                          device);
}

}  // namespace

// Any libtorch exception thrown while building is turned into an error under the given
// description.
Result<std::shared_ptr<VoxCpm2Model>> VoxCpm2Model::build(const VoxCpm2Config& config, const ComputeDevice& device) {
    return guard_library_call("building the model tree", [&] { return build_tree(config, device); });
}

// The order of register_module calls is the order named_parameters yields. h, e and d are the
// widths of the language model, the encoder and the DiT.
VoxCpm2Model::VoxCpm2Model(const VoxCpm2Config& config_, std::shared_ptr<MiniCpmModel> base_lm_,
                           std::shared_ptr<MiniCpmModel> residual_lm_, std::shared_ptr<VoxCpmLocEnc> feat_encoder_,
                           std::shared_ptr<UnifiedCfm> feat_decoder_, std::shared_ptr<AudioVae> audio_vae_,
                           const ComputeDevice& device)
    : TreeModule("VoxCpm2Model"), config(config_) {
    const std::uint64_t h = config.lm_config.hidden_size;
    const std::uint64_t e = config.encoder_config.hidden_dim;
    const std::uint64_t d = config.dit_config.hidden_dim;
    base_lm = register_module("base_lm", std::move(base_lm_));
    residual_lm = register_module("residual_lm", std::move(residual_lm_));
    feat_encoder = register_module("feat_encoder", std::move(feat_encoder_));
    feat_decoder = register_module("feat_decoder", std::move(feat_decoder_));
    fsq_layer = register_module("fsq_layer",
                                std::make_shared<ScalarQuantizationLayer>(h, config.scalar_quantization_latent_dim,
                                                                          config.scalar_quantization_scale, device));
    enc_to_lm_proj = register_module("enc_to_lm_proj", std::make_shared<Linear>(e, h, true, device));
    lm_to_dit_proj = register_module("lm_to_dit_proj", std::make_shared<Linear>(h, d, true, device));
    res_to_dit_proj = register_module("res_to_dit_proj", std::make_shared<Linear>(h, d, true, device));
    fusion_concat_proj = register_module("fusion_concat_proj", std::make_shared<Linear>(2 * h, h, true, device));
    stop_proj = register_module("stop_proj", std::make_shared<Linear>(h, h, true, device));
    // Produces two logits per position with no bias; the generation loop reads these back for its
    // stop decisions.
    stop_head = register_module("stop_head", std::make_shared<Linear>(h, 2, false, device));
    audio_vae = register_module("audio_vae", std::move(audio_vae_));
}

// The predicate lets the shared helper skip every name the loader applied, so values from a
// checkpoint stay untouched.
Result<void> VoxCpm2Model::initialize_unloaded_parameters(const std::unordered_set<std::string>& applied_names) {
    return guard_library_call("initializing parameters without checkpoint values", [&]() -> Result<void> {
        tessalin::initialize_unloaded_parameters(
            *this, [&](const std::string& name) { return applied_names.contains(name); });
        return {};
    });
}

// Uses the same name predicate as initialize_unloaded_parameters, but hands the values to sink
// instead of writing them into the tree.
Result<void> VoxCpm2Model::hand_unloaded_values(const std::unordered_set<std::string>& applied_names,
                                                ParameterSink& sink) {
    return guard_library_call("handing the initial values and tables to the device", [&]() -> Result<void> {
        return tessalin::hand_unloaded_values(*this, [&](const std::string& name) { return applied_names.contains(name); },
                                              sink);
    });
}

}  // namespace tessalin
