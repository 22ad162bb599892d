#pragma once

// The set-up of one generation on the device: the prompt (host tensors, uploaded here) run once
// through the patch encoder, the base language model, the scalar quantizer and the residual
// language model; both key/value caches filled; the states that seed the first step left in the
// model's step buffers. Recorded into the stream without waiting.

#include <cstdint>

#include "error/voxcpm_error.hpp"
#include "voxcpm2/model/model_inputs.hpp"
#include "voxcpm2/model/prefill_plan.hpp"
#include "vulkan/kernels/tensors.hpp"
#include "vulkan/minicpm4/kv_cache.hpp"
#include "vulkan/minicpm4/minicpm_model.hpp"
#include "vulkan/runtime/command_stream.hpp"
#include "vulkan/voxcpm2/voxcpm2_model.hpp"

namespace tessalin::vulkan {

// What one generation carries from step to step. The views are of the model's step buffers.
struct DeviceGenerationState {
    std::uint32_t batch = 0;
    std::uint32_t positions = 0;  // of the prompt, S
    std::uint32_t capacity = 0;   // of both caches
    DeviceKvCache base_cache;
    DeviceKvCache residual_cache;
    Activations lm_hidden;  // [B, H]: the quantized base-model state of the latest position
    Activations features;   // [B, H]: the latest patch through the encoder and enc_to_lm_proj
    Activations fused;      // [B, 2H]: lm_hidden and features side by side
    // [B, H]: the residual model's stream at the latest position, before its final norm (which
    // res_to_dit_proj takes in)
    Activations residual;
    Activations patch;  // [B * P, D]: the previous patch (frame-major), then the solver's state
    DevicePadding padding;
};

// `inputs` are host tensors (text_tokens [B, S] integers, the masks [B, S] and audio_feats
// [B, S, P, D] as float32) of the shape `plan` was made for; caches of the plan's capacity are
// taken from the model's stores, and the states at each row's seed position seed the first step.
Result<DeviceGenerationState> prefill(CommandStream& stream, DeviceVoxCpm2Model& model, const ModelInputs& inputs,
                                      const PrefillPlan& plan);

}  // namespace tessalin::vulkan
