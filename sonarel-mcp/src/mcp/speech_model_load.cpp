/*
 * Loads the speech model through the shared folder-to-model routine. Each overload supplies three
 * things: the engine's load step, the device name to report once the model is ready, and a sink
 * that puts the server prefix on every engine line. The two overloads differ only in where the
 * engine comes from: one is given the engine directly, the other asks a source for it inside the
 * load step.
 */
#include "mcp/speech_model_load.hpp"

#include <string>
#include <string_view>

#include "mcp/engine_library.hpp"
#include "mcp/line_writer.hpp"

namespace sonarel::mcp {

namespace {

// The engine's lines on `diagnostics` under the server's prefix.
DiagnosticLines prefixed_lines(std::FILE* diagnostics) {
    // The stream pointer is captured by copy, so lines the loaded model's device writes later
    // still reach diagnostics.
    return [diagnostics](std::string_view line) { write_line(diagnostics, "[sonarel-mcp] " + std::string(line)); };
}

}  // namespace

ModelLoad<std::unique_ptr<SpeechModel>> load_speech_model(SpeechEngine& engine,
                                                          const std::optional<std::filesystem::path>& folder,
                                                          std::FILE* diagnostics) {
    return load_model_from<std::unique_ptr<SpeechModel>>(
        folder, [&](const std::filesystem::path& dir) { return engine.load(dir, prefixed_lines(diagnostics)); },
        [](const std::unique_ptr<SpeechModel>& model) { return model->device_name(); }, diagnostics);
}

ModelLoad<std::unique_ptr<SpeechModel>> load_speech_model(const EngineSource& engines,
                                                          const std::optional<std::filesystem::path>& folder,
                                                          std::FILE* diagnostics) {
    return load_model_from<std::unique_ptr<SpeechModel>>(
        folder,
        [&](const std::filesystem::path& dir) -> ModelLoad<std::unique_ptr<SpeechModel>> {
            // The engine is asked for only inside the load step, after the folder is known, and a
            // start failure becomes the load's error.
            auto engine = engines();
            if (!engine) return std::unexpected(engine_start_failure(engine.error()));
            return (*engine)->load(dir, prefixed_lines(diagnostics));
        },
        [](const std::unique_ptr<SpeechModel>& model) { return model->device_name(); }, diagnostics);
}

}  // namespace sonarel::mcp
