#include "mcp/speech_model_load.hpp"

namespace sonarel::mcp {

ModelLoad<std::unique_ptr<SpeechModel>> load_speech_model(SpeechEngine& engine,
                                                          const std::optional<std::filesystem::path>& folder,
                                                          std::FILE* diagnostics) {
    return load_model_from<std::unique_ptr<SpeechModel>>(
        folder, [&engine](const std::filesystem::path& dir) { return engine.load(dir); },
        [](const std::unique_ptr<SpeechModel>& model) { return model->device_name(); }, diagnostics);
}

}  // namespace sonarel::mcp
