#pragma once

#include <cstdio>
#include <expected>
#include <functional>
#include <string>
#include <filesystem>
#include <memory>
#include <optional>

#include "mcp/model_load.hpp"
#include "lib/speech_engine.hpp"

namespace sonarel::mcp {

// The first speak call's model load through `engine`: with no folder, the not-installed
// text; otherwise "[sonarel-mcp] loading checkpoint <folder>", the engine's load (its own lines,
// the device chosen and the like, each under "[sonarel-mcp] ", also later ones of the loaded
// model's device) and, once it succeeded, "[sonarel-mcp] ready (<device>)", written to
// `diagnostics`.
ModelLoad<std::unique_ptr<SpeechModel>> load_speech_model(SpeechEngine& engine,
                                                          const std::optional<std::filesystem::path>& folder,
                                                          std::FILE* diagnostics);

// Gives the speech engine, starting it first when needed, or the reason it cannot be started.
using EngineSource = std::function<std::expected<SpeechEngine*, std::string>()>;

// The same with the engine of `engines`, asked for once the folder is known: an engine that
// cannot be started fails the load with "the speech engine could not be started: <reason>".
ModelLoad<std::unique_ptr<SpeechModel>> load_speech_model(const EngineSource& engines,
                                                          const std::optional<std::filesystem::path>& folder,
                                                          std::FILE* diagnostics);

}  // namespace sonarel::mcp
