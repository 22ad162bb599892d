/*
 * Records one generation step's language-model update. The current patch is encoded into
 * state.features, which is the right half of state.fused. The base model then takes one decode
 * step on those features, and its normed output is quantized into lm_hidden, the left half. One
 * step of the residual model then runs on fusion_concat_proj of the fused pair.
 */
#include "vulkan/voxcpm2/generate.hpp"

namespace tessalin::vulkan {

Result<void> record_language_model_update(CommandStream& stream, DeviceVoxCpm2Model& model,
                                          DeviceGenerationState& state) {
    if (auto encoded = model.feat_encoder.forward(stream, state.patch, state.batch, state.features); !encoded)
        return encoded;
    // Each cache's next position is taken just before its model's step, and a failure there is
    // passed on before anything more is recorded.
    auto position = state.base_cache.next_position();
    if (!position) return std::unexpected(position.error());
    const Activations base_stream = model.steps.base_stream.rows(state.batch, state.features.cols);
    if (auto stepped = model.base_lm.forward_step(stream, state.features, base_stream, *position, state.base_cache,
                                                  state.padding);
        !stepped)
        return stepped;
    if (auto quantized = model.record_scalar_quantizer(stream, model.base_lm.normed(base_stream), state.lm_hidden);
        !quantized)
        return quantized;
    const Activations residual_input = model.steps.residual_input.rows(state.batch, state.features.cols);
    // state.fused already holds both halves written above, so this projection must come after the
    // quantizer.
    model.fusion_concat_proj.record(stream, LinearInput{state.fused}, LinearOutput{residual_input});
    auto residual_position = state.residual_cache.next_position();
    if (!residual_position) return std::unexpected(residual_position.error());
    return model.residual_lm.forward_step(stream, residual_input, state.residual, *residual_position,
                                          state.residual_cache, state.padding);
}

}  // namespace tessalin::vulkan
