#pragma once

#include "lib/voice_prompt.hpp"
#include "voxcpm2/wrapper/generate_request.hpp"

namespace sonarel {

// The model's conditioning for a voice: none for automatic and designed voices, the clip as
// reference for a clone, and for a clone with a transcript the clip twice (as reference and
// as the prompt audio the transcript belongs to).
tessalin::GenerationPrompt generation_prompt(const VoicePrompt& voice);

}  // namespace sonarel
