/*
 * Points the child's settings, data and cache folder variables at fresh folders under a temporary
 * directory, so a benchmarked server neither reads nor writes the user's own.
 * sandboxed_settings_environment creates each folder and returns NAME=value entries in the form
 * ServerProcess::start accepts. SettingsSandbox::create first makes the temporary directory, then
 * keeps it together with those entries.
 */
#include "support/settings_sandbox.hpp"

#include <system_error>
#include <utility>

namespace sonarel::mcp::bench {

std::expected<std::vector<std::string>, std::string> sandboxed_settings_environment(const std::filesystem::path& root) {
    // The XDG folders sit under the sandboxed home, at the places they take by default under HOME.
    // SONAREL_MODEL_DIR gets a fresh, empty folder of its own.
    const std::pair<const char*, const char*> folders[] = {
        {"HOME", "home"},
        {"APPDATA", "appdata"},
        {"LOCALAPPDATA", "localappdata"},
        {"XDG_CONFIG_HOME", "home/.config"},
        {"XDG_DATA_HOME", "home/.local/share"},
        {"XDG_CACHE_HOME", "home/.cache"},
        {"SONAREL_MODEL_DIR", "no-model"},
    };
    std::vector<std::string> environment;
    for (const auto& [name, relative] : folders) {
        const std::filesystem::path folder = root / relative;
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        // Stops at the first folder that cannot be created; folders made before it are left in
        // place.
        if (error) return std::unexpected("cannot create " + folder.string() + ": " + error.message());
        environment.push_back(std::string(name) + "=" + folder.string());
    }
    return environment;
}

std::expected<SettingsSandbox, std::string> SettingsSandbox::create(std::string_view prefix) {
    auto parent = tessalin::platform::user_temp_dir();
    if (!parent) return std::unexpected(parent.error().message());
    auto folder = tessalin::platform::TempDirectory::create(*parent, prefix);
    if (!folder) return std::unexpected(folder.error().message());
    auto environment = sandboxed_settings_environment(folder->path());
    // Each failing step hands its message up as a string, so the caller can print it as is.
    if (!environment) return std::unexpected(std::move(environment).error());
    return SettingsSandbox{std::move(*folder), std::move(*environment)};
}

}  // namespace sonarel::mcp::bench
