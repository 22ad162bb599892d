#include "mcp/speech_model_load.hpp"

#include "mcp/engine_library.hpp"

namespace sonarel::mcp {

ModelLoad<std::unique_ptr<SpeechModel>> load_speech_model(SpeechEngine& engine,
                                                          const std::optional<std::filesystem::path>& folder,
                                                          std::FILE* diagnostics) {
    return load_model_from<std::unique_ptr<SpeechModel>>(
        folder, [&engine](const std::filesystem::path& dir) { return engine.load(dir); },
        [](const std::unique_ptr<SpeechModel>& model) { return model->device_name(); }, diagnostics);
}

ModelLoad<std::unique_ptr<SpeechModel>> load_speech_model(const EngineSource& engines,
                                                          const std::optional<std::filesystem::path>& folder,
                                                          std::FILE* diagnostics) {
    return load_model_from<std::unique_ptr<SpeechModel>>(
        folder,
        [&engines](const std::filesystem::path& dir) -> ModelLoad<std::unique_ptr<SpeechModel>> {
            auto engine = engines();
            if (!engine) return std::unexpected(engine_start_failure(engine.error()));
            return (*engine)->load(dir);
        },
        [](const std::unique_ptr<SpeechModel>& model) { return model->device_name(); }, diagnostics);
}

}  // namespace sonarel::mcp
