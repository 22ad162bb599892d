#pragma once

#include <string>

namespace sonarel::mcp {

// What one tool call gives back to the protocol loop.
struct ToolOutput {
    bool is_error = false;  // true when the tool failed; `text` is then the failure message
    std::string text;
};

}  // namespace sonarel::mcp
