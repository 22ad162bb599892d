#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace sonarel::mcp {

// What the model folder lookup reads. Any of them may be unknown.
struct ModelDirSources {
    std::optional<std::filesystem::path> model_dir_variable{};  // SONAREL_MODEL_DIR
    std::optional<std::filesystem::path> local_app_data{};      // LOCALAPPDATA
    std::optional<std::filesystem::path> executable{};          // the running executable
};

// The sources of this process: the two environment variables and the executable's path.
ModelDirSources model_dir_sources_from_environment();

// True when `folder` holds config.json as a regular file (links followed). Nothing else
// about the folder is looked at; an error reading the entry counts as no.
bool is_model_dir(const std::filesystem::path& folder);

// The first qualifying model folder of: SONAREL_MODEL_DIR as given; the desktop
// application's download folder <LOCALAPPDATA>/com.brackwen.sonarel/models/VoxCPM2; and,
// for development builds, spike/VoxCPM2 in the source checkout that holds the executable
// (the nearest folder upwards from it with both CMakeLists.txt and sonarel-mcp/; the walk
// stops at the first such folder). None when no candidate qualifies.
std::optional<std::filesystem::path> find_model_dir(const ModelDirSources& sources);
std::optional<std::filesystem::path> find_model_dir();

// The failure text when no model folder is found.
inline constexpr std::string_view model_not_installed_text =
    "the Sonarel voice model is not installed. Open the Sonarel app once and let it download the model, then "
    "retry.";

}  // namespace sonarel::mcp
