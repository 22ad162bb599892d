/*
 * Turns each input line into at most one JSON-RPC answer. run pulls lines from the LineReader,
 * answer_line parses each one and dispatches on its method, and the answer is written to the
 * output as one line. A parse failure gets an error with a null id. Blank lines, non-objects,
 * empty objects and messages whose id is missing or null get nothing. tools/call checks the name
 * against the server's catalogue before handing the name and arguments to the handler, whose text
 * and error flag become the result.
 */
#include "mcp/mcp_server.hpp"

#include <utility>

#include "json/json_value.hpp"
#include "mcp/json_member.hpp"
#include "mcp/line_writer.hpp"
#include "text/white_space.hpp"

namespace sonarel::mcp {

namespace {

// Standard JSON-RPC 2.0 codes for malformed JSON, an unknown method and bad parameters.
constexpr std::int64_t parse_error_code = -32700;
constexpr std::int64_t method_not_found_code = -32601;
constexpr std::int64_t invalid_params_code = -32602;
// Answered when an initialize request names no protocol version.
constexpr std::string_view default_protocol_version = "2025-06-18";

// A requested protocol version is echoed back as given, without being compared with any supported
// list. It falls back to the default only when missing or not a string. listChanged is false
// because the catalogue is fixed for the life of the server.
nlohmann::json initialize_result(const McpServer& server, const nlohmann::json& params) {
    const std::string* requested = string_member(params, "protocolVersion");
    nlohmann::json result = nlohmann::json::object();
    result["capabilities"] = {{"tools", {{"listChanged", false}}}};
    result["instructions"] = server.instructions;
    result["protocolVersion"] = requested != nullptr ? *requested : std::string(default_protocol_version);
    result["serverInfo"] = {{"name", server.name}, {"version", server.version}};
    return result;
}

nlohmann::json tool_list(const McpServer& server) {
    nlohmann::json tools = nlohmann::json::array();
    for (const Tool& tool : server.tools) {
        tools.push_back({{"description", tool.description}, {"inputSchema", tool.input_schema}, {"name", tool.name}});
    }
    return {{"tools", std::move(tools)}};
}

// A missing or non-string name becomes the empty name, which matches no catalogue entry and gets
// an invalid-params error.
std::string call_tool(McpServer& server, const nlohmann::json& id, const nlohmann::json& params) {
    const std::string* requested = string_member(params, "name");
    std::string_view name = requested != nullptr ? std::string_view(*requested) : std::string_view();
    bool known = false;
    for (const Tool& tool : server.tools) {
        if (tool.name == name) {
            known = true;
            break;
        }
    }
    if (!known) return write_error(id, invalid_params_code, "unknown tool: " + std::string(name));

    nlohmann::json arguments = nlohmann::json::object();
    // If params is not an object, find gives end() and the arguments stay an empty object.
    // Otherwise they are passed on as given, of any JSON kind.
    if (auto found = params.find("arguments"); found != params.end()) arguments = *found;
    ToolOutput output = server.handler->call(name, arguments);

    nlohmann::json content = nlohmann::json::array();
    // A handler failure is reported as a normal result with isError true, not as a JSON-RPC error,
    // so the host sees the failure text.
    content.push_back({{"text", std::move(output.text)}, {"type", "text"}});
    nlohmann::json result = nlohmann::json::object();
    result["content"] = std::move(content);
    result["isError"] = output.is_error;
    return write_result(id, result);
}

}  // namespace

McpServer make_server(std::unique_ptr<ToolHandler> handler) {
    return McpServer{
        .tools = tool_catalogue(),
        .name = std::string(server_name),
        .version = std::string(server_version),
        .instructions = std::string(server_instructions),
        .handler = std::move(handler),
    };
}

std::string write_result(const nlohmann::json& id, const nlohmann::json& result) {
    nlohmann::json envelope = nlohmann::json::object();
    envelope["id"] = id;
    envelope["jsonrpc"] = "2.0";
    envelope["result"] = result;
    return tessalin::write_json_compact(envelope);
}

std::string write_error(const nlohmann::json& id, std::int64_t code, std::string_view message) {
    nlohmann::json envelope = nlohmann::json::object();
    envelope["error"] = {{"code", code}, {"message", std::string(message)}};
    envelope["id"] = id;
    envelope["jsonrpc"] = "2.0";
    return tessalin::write_json_compact(envelope);
}

std::optional<std::string> answer_line(McpServer& server, std::string_view line) {
    if (tessalin::is_white_space_only(line)) return std::nullopt;

    auto parsed = tessalin::parse_json_value(line);
    // The id cannot be known from an unparsable line, so the error carries a null id.
    if (!parsed) return write_error(nullptr, parse_error_code, "parse error: " + parsed.error().message());
    const nlohmann::json& message = *parsed;
    if (!message.is_object() || message.empty()) return std::nullopt;

    const std::string* method_member = string_member(message, "method");
    std::string_view method = method_member != nullptr ? std::string_view(*method_member) : std::string_view();

    auto id_member = message.find("id");
    // A null id is treated like a notification: it runs nothing and gets no answer.
    if (id_member == message.end() || id_member->is_null()) return std::nullopt;
    const nlohmann::json& id = *id_member;

    nlohmann::json params;  // null when missing
    if (auto found = message.find("params"); found != message.end()) params = *found;

    if (method == "initialize") return write_result(id, initialize_result(server, params));
    if (method == "ping") return write_result(id, nlohmann::json::object());
    if (method == "tools/list") return write_result(id, tool_list(server));
    if (method == "tools/call") return call_tool(server, id, params);
    if (method == "prompts/list") return write_result(id, {{"prompts", nlohmann::json::array()}});
    if (method == "resources/list") return write_result(id, {{"resources", nlohmann::json::array()}});
    // A missing or non-string method reaches here as the empty name.
    return write_error(id, method_not_found_code, "method not found: " + std::string(method));
}

// Takes the server by value, so it and its handler are destroyed when the loop returns.
RunEnd run(McpServer server, LineReader& input, std::FILE* output) {
    std::string line;
    for (;;) {
        switch (input.next(line)) {
            case LineReader::Status::End:
                return {};
            case LineReader::Status::Error:
                return RunEnd{.read_error = input.error_text()};
            case LineReader::Status::Line:
                break;
        }
        if (auto answer = answer_line(server, line)) write_line(output, *answer);
    }
}

}  // namespace sonarel::mcp
