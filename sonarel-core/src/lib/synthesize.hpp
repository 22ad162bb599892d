#pragma once

// The synthesis entries over a loaded model: one text of moderate length, or a text of any
// length in sentence chunks.

#include <string_view>
#include <vector>

#include "lib/synthesis_error.hpp"
#include "lib/voice_prompt.hpp"

namespace tessalin {
class VoxCpm2Wrapper;
}

namespace sonarel {

// Mono samples at the model's output rate for `text` in `voice`: the voice's style becomes a
// "(style)" prefix of the text, the voice its prompt, and the model driver generates. A
// generation that yields no samples is the failure "no audio was generated".
SynthesisResult<std::vector<float>> synthesize(const tessalin::VoxCpm2Wrapper& model, std::string_view text,
                                               const VoicePrompt& voice, const GenOptions& options);

// The same for a text of any length, synthesized in chunks of at most 1,200 bytes.
SynthesisResult<std::vector<float>> synthesize_long(const tessalin::VoxCpm2Wrapper& model, std::string_view text,
                                                    const VoicePrompt& voice, const GenOptions& options);

}  // namespace sonarel
