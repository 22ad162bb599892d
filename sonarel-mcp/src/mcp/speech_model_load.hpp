#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include "mcp/model_load.hpp"
#include "mcp/speech_engine.hpp"

namespace sonarel::mcp {

// The first speak call's model load through `engine`: with no folder, the not-installed
// text; otherwise "[sonarel-mcp] loading checkpoint <folder>", the engine's load and, once
// it succeeded, "[sonarel-mcp] ready (<device>)", written to `diagnostics`.
ModelLoad<std::unique_ptr<SpeechModel>> load_speech_model(SpeechEngine& engine,
                                                          const std::optional<std::filesystem::path>& folder,
                                                          std::FILE* diagnostics);

}  // namespace sonarel::mcp
