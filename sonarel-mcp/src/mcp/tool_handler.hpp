#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mcp/tool_output.hpp"

namespace sonarel::mcp {

// The body behind `tools/call`. The protocol loop has already matched `tool_name` against
// the catalogue; the handler reads what it needs from `arguments` (any JSON kind, null
// included) and reports every orderly failure as a ToolOutput with is_error set. It is
// owned by one server and called on the server thread, one call at a time.
class ToolHandler {
public:
    virtual ~ToolHandler() = default;
    virtual ToolOutput call(std::string_view tool_name, const nlohmann::json& arguments) = 0;
};

}  // namespace sonarel::mcp
