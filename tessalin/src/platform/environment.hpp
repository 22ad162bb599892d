#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tessalin::platform {

// The value of the environment variable `name` as UTF-8 text; none when it is not set or its
// value is not valid Unicode. A variable set to the empty string gives the empty text.
std::optional<std::string> environment_text(const char* name);

// Reads one environment variable as `environment_text` does. Readers of settings take one,
// so that tests can hand them a table instead of the process environment.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The lookup of the process environment.
EnvironmentLookup process_environment();

}  // namespace tessalin::platform
