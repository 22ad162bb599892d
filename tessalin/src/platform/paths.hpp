#pragma once

#include <filesystem>
#include <optional>

namespace tessalin::platform {

// The value of the environment variable `name` as an operating-system path, unchanged
// (no trimming, no expansion); none when it is not set. A variable set to the empty
// string gives the empty path.
std::optional<std::filesystem::path> environment_path(const char* name);

// The full path of the running executable, or none when the system cannot give it.
std::optional<std::filesystem::path> executable_path();

// The process's current directory, or none when it cannot be determined.
std::optional<std::filesystem::path> current_directory();

// Puts standard input and output into binary mode, so line feeds pass through untranslated
// (a no-op where the streams are binary already).
void set_binary_standard_streams();

}  // namespace tessalin::platform
