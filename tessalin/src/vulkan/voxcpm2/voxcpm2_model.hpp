#pragma once

// The VoxCPM2 model's passes on the device, built from the model tree (shapes and constants) and
// the device copies of its parameters: both language models, the patch encoder (with
// enc_to_lm_proj), the flow-matching decoder, the scalar quantizer, the projections between them
// and the stop head. It keeps the key/value caches between generations and the work buffers of
// the prefill and of the steps.

#include <cstdint>
#include <memory>

#include "error/voxcpm_error.hpp"
#include "voxcpm2/model/voxcpm2_model.hpp"
#include "vulkan/kernels/linear.hpp"
#include "vulkan/kernels/tensors.hpp"
#include "vulkan/kernels/work_buffer.hpp"
#include "vulkan/locdit/unified_cfm.hpp"
#include "vulkan/minicpm4/kv_cache.hpp"
#include "vulkan/minicpm4/layers.hpp"
#include "vulkan/minicpm4/minicpm_model.hpp"
#include "vulkan/voxcpm2/device_weights.hpp"
#include "vulkan/voxcpm2/loc_enc.hpp"

namespace tessalin::vulkan {

class DeviceVoxCpm2Model {
public:
    static Result<std::unique_ptr<DeviceVoxCpm2Model>> create(const VoxCpm2Model& model, const DeviceWeights& weights);

    // out = fsq_layer(x): out_proj(round_half_even(tanh(in_proj(x)) * scale) / scale), x any product
    // input (the base model's final norm taken in, for a step).
    Result<void> record_scalar_quantizer(CommandStream& stream, const LinearInput& x, const Activations& out);
    // logits [B, 2] = stop_head(silu(stop_proj(lm_hidden))).
    Result<void> record_stop_logits(CommandStream& stream, const Activations& lm_hidden, const Activations& logits);

    const VoxCpm2Model& tree;
    DeviceMiniCpm base_lm;
    DeviceMiniCpm residual_lm;
    DeviceLocEnc feat_encoder;  // with enc_to_lm_proj
    DeviceUnifiedCfm feat_decoder;
    DeviceLinear fsq_in;
    DeviceLinear fsq_out;
    float fsq_scale = 1.0f;
    DeviceLinear lm_to_dit_proj;
    DeviceLinear res_to_dit_proj;
    DeviceLinear fusion_concat_proj;
    DeviceLinear stop_proj;
    DeviceLinear stop_head;
    WeightMatrix embed_tokens;
    float text_scale = 1.0f;  // scale_emb under use_mup

    DeviceKvCacheStore base_caches;
    DeviceKvCacheStore residual_caches;

    // What the prefill works in (rows of the prompt's positions), kept for the next one.
    struct PrefillBuffers {
        WorkBuffer patches;     // the audio positions' patches
        WorkBuffer features;    // their encoded features
        WorkBuffer spread;      // the features at their positions, zeros elsewhere
        WorkBuffer text;        // the scaled token embeddings, then the base model's normed states
        WorkBuffer entries;     // embedding rows
        WorkBuffer masks;       // text and audio mask of each position
        WorkBuffer combined;    // the base model's input, then the residual model's
        WorkBuffer states;      // the base model's stream, then the residual model's
        WorkBuffer latent;      // the scalar quantizer's levels
        WorkBuffer quantized;   // fsq_layer of the normed states
        WorkBuffer joined;      // [the quantized mix, the audio features]
    } prefill;
    // What the steps of a generation keep and work in.
    struct StepBuffers {
        WorkBuffer lengths;         // u32 [B]: each sequence's prompt length
        WorkBuffer fused;           // [B, 2H]: lm_hidden, then the latest patch's features
        WorkBuffer residual;        // [B, H]: the residual model's stream at the latest position
        WorkBuffer patch;           // [B, P, D]: the previous patch, then the solver's state
        WorkBuffer base_stream;     // [B, H]
        WorkBuffer residual_input;  // [B, H]
    } steps;

private:
    explicit DeviceVoxCpm2Model(const VoxCpm2Model& model) : tree(model) {}

    WorkBuffer latent_;       // the scalar quantizer's levels of a step
    WorkBuffer stop_hidden_;  // silu(stop_proj(lm_hidden))
};

}  // namespace tessalin::vulkan
