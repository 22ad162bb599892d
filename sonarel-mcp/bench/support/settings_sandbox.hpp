#pragma once

// The environment that keeps a benchmarked server away from the user's own data: every folder
// the server (or a library it loads) could take settings, voices or a model from is a fresh
// folder under `root`.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace sonarel::mcp::bench {

// Creates the folders under `root` and returns NAME=value entries for HOME, APPDATA (the voice
// library), LOCALAPPDATA (the installed model), the XDG folders, and SONAREL_MODEL_DIR pointing
// at an empty folder; later entries for the same name take precedence. A folder that cannot be
// created is an error naming it.
std::expected<std::vector<std::string>, std::string> sandboxed_settings_environment(const std::filesystem::path& root);

}  // namespace sonarel::mcp::bench
