#pragma once

// What one synthesis hands to the model driver: the prepared text and the request.

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/voice_prompt.hpp"
#include "voxcpm2/wrapper/generate_request.hpp"

namespace sonarel {

// The request for a voice and the caller's settings: the voice's prompt, the settings (a batch
// limit only above 1, at least 2 steps before a stop), new references to the caller's callback
// and flag, and the length of the style prefix the text starts with.
tessalin::GenerateRequest generate_request(const VoicePrompt& voice, const GenOptions& options,
                                           std::size_t style_prefix_bytes);

struct SynthesisInput {
    std::string text;  // with the voice's style prefix
    tessalin::GenerateRequest request;
};

SynthesisInput prepare_synthesis(std::string_view text, const VoicePrompt& voice, const GenOptions& options);

}  // namespace sonarel
