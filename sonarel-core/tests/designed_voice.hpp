#pragma once

#include <string>
#include <utility>

#include "lib/voice_prompt.hpp"

namespace sonarel::testing {

// The voice designed from `description`.
inline VoicePrompt designed(std::string description) { return {VoicePrompt::Designed{std::move(description)}}; }

}  // namespace sonarel::testing
