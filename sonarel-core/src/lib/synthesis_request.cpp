/*
 * Builds what one synthesis hands the model driver. prepare_text yields the prefixed text and its
 * prefix length. generate_request turns the voice and the options into a request that carries that
 * same length.
 */
#include "lib/synthesis_request.hpp"

#include <utility>

#include "lib/generation_prompt.hpp"
#include "lib/style_prefix.hpp"

namespace sonarel {

tessalin::GenerateRequest generate_request(const VoicePrompt& voice, const GenOptions& options,
                                           std::size_t style_prefix_bytes) {
    tessalin::GenerateRequest request;
    // Left empty for limits 0 and 1, which switch batching off.
    if (options.batch_limit > 1) request.batch_limit = options.batch_limit;
    request.prompt = generation_prompt(voice);
    request.solver_steps = options.solver_steps;
    // Fixed for every request: at least 2 steps run before a stop may end generation.
    request.min_steps = 2;
    request.max_steps = options.max_steps;
    request.cancel = options.cancel;
    request.progress = options.progress;
    request.guidance_scale = options.guidance_scale;
    request.style_prefix_bytes = style_prefix_bytes;
    return request;
}

SynthesisInput prepare_synthesis(std::string_view text, const VoicePrompt& voice, const GenOptions& options) {
    PreparedText prepared = prepare_text(text, voice);
    tessalin::GenerateRequest request = generate_request(voice, options, prepared.style_prefix_bytes);
    return {std::move(prepared.text), std::move(request)};
}

}  // namespace sonarel
