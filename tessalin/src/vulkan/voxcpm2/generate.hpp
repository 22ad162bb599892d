#pragma once

// The device work of one generation step after its patch: the language models' update with it.

#include "error/voxcpm_error.hpp"
#include "vulkan/kernels/tensors.hpp"
#include "vulkan/runtime/command_stream.hpp"
#include "vulkan/voxcpm2/generation_state.hpp"
#include "vulkan/voxcpm2/voxcpm2_model.hpp"

namespace tessalin::vulkan {

// The patch in state.patch through the encoder and enc_to_lm_proj (the features), one decode step
// of the base model on them with the scalar quantizer after it (lm_hidden), and one of the
// residual model on fusion_concat_proj of both (its stream). Both caches grow by one position.
Result<void> record_language_model_update(CommandStream& stream, DeviceVoxCpm2Model& model,
                                          DeviceGenerationState& state);

}  // namespace tessalin::vulkan
