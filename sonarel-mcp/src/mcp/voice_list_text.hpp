#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mcp/voices.hpp"

namespace sonarel::mcp {

// What list_voices answers when there is no voice at all.
inline constexpr std::string_view empty_voice_library_text =
    "The Sonarel voice library is empty. Voices are created in the Sonarel app (Voices tab), or pass "
    "voice_description / reference_audio to speak directly.";

// The answer of list_voices: the empty-library text, or a header line and one line
// "- <name> (<kind>) <description>" per voice, in list order. The kind is "?" unless the
// meta holds it as a string; the description is the meta's `description`, else its `style`,
// else empty.
std::string voice_list_text(const std::vector<Voice>& voices);

}  // namespace sonarel::mcp
