/*
 * Maps each voice kind to the model's conditioning with one std::visit. Any alternative other than
 * the two cloned kinds falls to the last branch and gets no prompt.
 */
#include "lib/generation_prompt.hpp"

#include <type_traits>
#include <variant>

namespace sonarel {

tessalin::GenerationPrompt generation_prompt(const VoicePrompt& voice) {
    using Prompt = tessalin::GenerationPrompt;
    return std::visit(
        [](const auto& v) -> Prompt {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, VoicePrompt::Cloned>) {
                return {Prompt::Reference{v.clip}};
            } else if constexpr (std::is_same_v<V, VoicePrompt::ClonedWithTranscript>) {
                return {Prompt::ReferenceAndContinuation{v.transcript, v.clip, v.clip}};
            } else {
                return {Prompt::None{}};
            }
        },
        voice.value);
}

}  // namespace sonarel
