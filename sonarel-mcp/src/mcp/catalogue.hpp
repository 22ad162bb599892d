#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace sonarel::mcp {

// One tool the server offers. Its schema is published by tools/list only; nothing validates
// call arguments against it.
struct Tool {
    nlohmann::json input_schema;  // written as `inputSchema`
    std::string name;             // matched byte for byte by tools/call
    std::string description;
};

// The two tools, in the order tools/list shows them: speak, then list_voices.
std::vector<Tool> tool_catalogue();

// What the initialize answer tells the host about the server.
inline constexpr std::string_view server_instructions =
    "Sonarel turns text into natural speech locally on this machine, in an automatic voice, a voice designed "
    "from a description, a voice cloned from a reference clip, or a voice saved in the Sonarel app. Nothing is "
    "uploaded. Pass absolute file paths. The model takes ~25 seconds to load on the first call; synthesis is "
    "roughly real time afterwards.";

inline constexpr std::string_view server_name = "sonarel";
inline constexpr std::string_view server_version = "0.1.0";

}  // namespace sonarel::mcp
