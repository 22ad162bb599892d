#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/catalogue.hpp"
#include "mcp/line_reader.hpp"
#include "mcp/tool_handler.hpp"

namespace sonarel::mcp {

// Everything one server needs for its conversation with the host.
struct McpServer {
    std::vector<Tool> tools;
    std::string name;
    std::string version;
    std::string instructions;
    std::unique_ptr<ToolHandler> handler;
};

// The server as the program runs it: the catalogue, the fixed texts and `handler`.
McpServer make_server(std::unique_ptr<ToolHandler> handler);

// The JSON-RPC success envelope {"id":..,"jsonrpc":"2.0","result":..} as one compact line
// (no line feed).
std::string write_result(const nlohmann::json& id, const nlohmann::json& result);
// The JSON-RPC error envelope {"error":{"code":..,"message":..},"id":..,"jsonrpc":"2.0"}.
std::string write_error(const nlohmann::json& id, std::int64_t code, std::string_view message);

// Handles one input line (its terminator already removed) and gives the answer line, or
// none when the line gets no answer (blank, not an object, empty object, no id). Runs the
// tool handler for tools/call.
std::optional<std::string> answer_line(McpServer& server, std::string_view line);

// How the conversation ended.
struct RunEnd {
    std::optional<std::string> read_error;  // set when the input could not be read
};

// Serves `input` until it ends or cannot be read, writing each answer to `output` as one
// line and flushing it. Takes the server over and destroys it (handler and model included)
// before returning. A failed write is dropped; the loop goes on with the next line.
RunEnd run(McpServer server, LineReader& input, std::FILE* output);

}  // namespace sonarel::mcp
