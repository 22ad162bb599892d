#pragma once

// The environment that keeps a benchmarked server away from the user's own data: every folder
// the server (or a library it loads) could take settings, voices or a model from is a fresh
// folder under `root`.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/temp_dir.hpp"

namespace sonarel::mcp::bench {

// Creates the folders under `root` and returns NAME=value entries for HOME, APPDATA (the voice
// library), LOCALAPPDATA (the installed model), the XDG folders, and SONAREL_MODEL_DIR pointing
// at an empty folder; later entries for the same name take precedence. A folder that cannot be
// created is an error naming it.
std::expected<std::vector<std::string>, std::string> sandboxed_settings_environment(const std::filesystem::path& root);

// A fresh folder under the user's temporary folder, named "<prefix><random>" and removed with
// this object, and the sandboxed environment under it.
struct SettingsSandbox {
    tessalin::platform::TempDirectory folder;
    std::vector<std::string> environment;

    static std::expected<SettingsSandbox, std::string> create(std::string_view prefix);
    const std::filesystem::path& path() const { return folder.path(); }
};

}  // namespace sonarel::mcp::bench
