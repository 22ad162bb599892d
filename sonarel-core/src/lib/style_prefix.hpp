#pragma once

// The style of a voice reaches the model only as a parenthesised prefix of the text:
// "(warm and slow)Hello.".

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lib/voice_prompt.hpp"

namespace sonarel {

// A designed voice's description or a clone's style; none for an automatic voice and for a
// clone without a style.
std::optional<std::string_view> style_text(const VoicePrompt& voice);

// "(" + the style + ")", where the style is trimmed of white space and then loses its leading
// and afterwards its trailing '(' and ')' characters. None for a style that is empty or
// white space only.
std::optional<std::string> style_prefix(std::string_view style);

// The text the model is given: the voice's style prefix followed directly by the text, or the
// text unchanged when there is no prefix.
struct PreparedText {
    std::string text;
    std::size_t style_prefix_bytes = 0;  // length of the prefix at the start of `text`
};

PreparedText prepare_text(std::string_view text, const VoicePrompt& voice);

}  // namespace sonarel
