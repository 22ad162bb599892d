#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/voice_prompt.hpp"
#include "mcp/voices.hpp"

namespace sonarel::mcp {

// The voice a speak request asks for, or the message that ends the request. The first of
// the arguments `voice`, `voice_description` and `reference_audio` that is a string decides;
// with none of them the voice is automatic. `voices` (the voice library and presets) is read
// only when `voice` is given.
//   voice             - the first voice whose name equals it with ASCII letters folded;
//                       its stored kind ("clone", "preset" or "design") decides the rest.
//   voice_description - a designed voice, also from the empty description.
//   reference_audio   - a clone of that file, which must be a regular file, with `style`.
std::expected<VoicePrompt, std::string> choose_voice(const nlohmann::json& arguments,
                                                     const std::function<std::vector<Voice>()>& voices);

}  // namespace sonarel::mcp
