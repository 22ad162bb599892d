#include "support/settings_sandbox.hpp"

#include <system_error>
#include <utility>

namespace sonarel::mcp::bench {

std::expected<std::vector<std::string>, std::string> sandboxed_settings_environment(const std::filesystem::path& root) {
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
        if (error) return std::unexpected("cannot create " + folder.string() + ": " + error.message());
        environment.push_back(std::string(name) + "=" + folder.string());
    }
    return environment;
}

}  // namespace sonarel::mcp::bench
