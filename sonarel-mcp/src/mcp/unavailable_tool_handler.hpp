#pragma once

#include "mcp/tool_handler.hpp"

namespace sonarel::mcp {

// The handler of a build without speech synthesis: every tool call fails with
// `unavailable_text`.
class UnavailableToolHandler final : public ToolHandler {
public:
    static constexpr std::string_view unavailable_text = "speech synthesis is not available in this build";

    ToolOutput call(std::string_view tool_name, const nlohmann::json& arguments) override;
};

}  // namespace sonarel::mcp
