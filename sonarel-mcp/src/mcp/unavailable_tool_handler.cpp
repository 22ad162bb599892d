/*
 * Answers every tool call, whatever its name or arguments, with the same error result.
 */
#include "mcp/unavailable_tool_handler.hpp"

#include <string>

namespace sonarel::mcp {

ToolOutput UnavailableToolHandler::call(std::string_view, const nlohmann::json&) {
    return ToolOutput{.is_error = true, .text = std::string(unavailable_text)};
}

}  // namespace sonarel::mcp
