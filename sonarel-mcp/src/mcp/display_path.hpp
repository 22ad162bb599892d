#pragma once

#include <filesystem>
#include <string>

namespace sonarel::mcp {

// A path as UTF-8 text for messages and diagnostic lines; what cannot be shown as UTF-8
// becomes U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace sonarel::mcp
