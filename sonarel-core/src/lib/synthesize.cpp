/*
 * Runs synthesis on a loaded model driver. One text goes through prepare_synthesis and the
 * driver's generate. A long text goes to the chunking synthesize_long, with this file's one-text
 * synthesize as its per-chunk step.
 */
#include "lib/synthesize.hpp"

#include "lib/synthesis_request.hpp"
#include "lib/synthesize_long.hpp"
#include "voxcpm2/wrapper/voxcpm2_wrapper.hpp"

namespace sonarel {

SynthesisResult<std::vector<float>> synthesize(const tessalin::VoxCpm2Wrapper& model, std::string_view text,
                                               const VoicePrompt& voice, const GenOptions& options) {
    SynthesisInput input = prepare_synthesis(text, voice, options);
    auto samples = model.generate(input.text, std::move(input.request));
    // A driver error becomes a SynthesisError holding that error's display text.
    if (!samples) return std::unexpected(SynthesisError::from(samples.error()));
    // A generation that succeeds but returns no samples is still reported as a failure.
    if (samples->empty()) return std::unexpected(SynthesisError{"no audio was generated"});
    return std::move(*samples);
}

SynthesisResult<std::vector<float>> synthesize_long(const tessalin::VoxCpm2Wrapper& model, std::string_view text,
                                                    const VoicePrompt& voice, const GenOptions& options) {
    return synthesize_long(text, voice, options, model.output_sample_rate(),
                           [&](std::string_view chunk, const VoicePrompt& chunk_voice, const GenOptions& chunk_options) {
                               return synthesize(model, chunk, chunk_voice, chunk_options);
                           });
}

}  // namespace sonarel
