/*
 * Binds the generic folder load to the speech model wrapper. The loader lambda turns the wrapper's
 * load error into its message string, and the device lambda names the model's device for the ready
 * line. load_model looks up the folder and writes to standard error.
 */
#include "mcp/voxcpm2_model_load.hpp"

namespace sonarel::mcp {

ModelLoad<tessalin::VoxCpm2Wrapper> load_model_from_folder(const std::optional<std::filesystem::path>& folder,
                                                           std::FILE* diagnostics) {
    return load_model_from<tessalin::VoxCpm2Wrapper>(
        folder,
        [](const std::filesystem::path& dir) -> ModelLoad<tessalin::VoxCpm2Wrapper> {
            auto model = tessalin::VoxCpm2Wrapper::load(dir);
            if (!model) return std::unexpected(model.error().message());  // the top line only
            return std::move(*model);
        },
        [](const tessalin::VoxCpm2Wrapper& model) { return model.device().name(); }, diagnostics);
}

ModelLoad<tessalin::VoxCpm2Wrapper> load_model() {
    return load_model_from_folder(find_model_dir(), stderr);
}

}  // namespace sonarel::mcp
