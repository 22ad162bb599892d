/*
 * Locates the model folder by trying, in a fixed order, an environment variable, the desktop
 * application's download folder under LOCALAPPDATA, and a source checkout found by walking up from
 * the executable. A folder qualifies only if it holds config.json as a regular file. The inputs
 * are gathered into ModelDirSources so that find_model_dir can also run on given values.
 */
#include "mcp/model_dir.hpp"

#include <system_error>

#include "mcp/file_kind.hpp"
#include "platform/paths.hpp"

namespace sonarel::mcp {

namespace fs = std::filesystem;

namespace {

// A source checkout holds its build manifest and the server's package folder at its root.
bool is_checkout_root(const fs::path& folder) {
    return names_regular_file(folder / "CMakeLists.txt") && names_directory(folder / "sonarel-mcp");
}

std::optional<fs::path> development_model_dir(const fs::path& executable) {
    fs::path folder = executable.parent_path();
    // The walk goes upward from the executable's folder. For example, /a/b/bin gives /a/b, then
    // /a, then /; the parent of / is / itself, which ends the loop.
    while (!folder.empty()) {
        if (is_checkout_root(folder)) {
            fs::path candidate = folder / "spike" / "VoxCPM2";
            if (is_model_dir(candidate)) return candidate;
            // The nearest checkout root ends the search even when its model folder does not
            // qualify; folders further up are not tried.
            return std::nullopt;
        }
        fs::path parent = folder.parent_path();
        if (parent == folder) break;  // the root has no parent
        folder = std::move(parent);
    }
    return std::nullopt;
}

}  // namespace

ModelDirSources model_dir_sources_from_environment() {
    return ModelDirSources{
        .model_dir_variable = tessalin::platform::environment_path("SONAREL_MODEL_DIR"),
        .local_app_data = tessalin::platform::environment_path("LOCALAPPDATA"),
        .executable = tessalin::platform::executable_path(),
    };
}

bool is_model_dir(const fs::path& folder) {
    return names_regular_file(folder / "config.json");
}

std::optional<fs::path> find_model_dir(const ModelDirSources& sources) {
    // A variable that is set but not pointing at a model folder falls through to the next source
    // instead of failing.
    if (sources.model_dir_variable && is_model_dir(*sources.model_dir_variable)) return *sources.model_dir_variable;
    if (sources.local_app_data) {
        fs::path candidate = *sources.local_app_data / "com.brackwen.sonarel" / "models" / "VoxCPM2";
        if (is_model_dir(candidate)) return candidate;
    }
    if (sources.executable) return development_model_dir(*sources.executable);
    return std::nullopt;
}

std::optional<fs::path> find_model_dir() {
    return find_model_dir(model_dir_sources_from_environment());
}

}  // namespace sonarel::mcp
