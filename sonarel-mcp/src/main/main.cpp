// sonarel-mcp: the MCP server. The host starts it as a child process and talks JSON-RPC to
// it over standard input and output, one message per line. Command-line arguments are
// ignored; nothing is read or loaded before the first request asks for it.

#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "mcp/line_reader.hpp"
#include "mcp/mcp_server.hpp"
#include "mcp/server_thread.hpp"
#include "mcp/engine_library.hpp"
#include "mcp/speak_tool_handler.hpp"
#include "platform/paths.hpp"

namespace {

// The server thread's body: serves standard input until it ends. A read error is the
// host's pipe failing, not a normal end, and ends the process with status 1.
int serve() {
    sonarel::mcp::LineReader input(stdin);
    // The speech engine (tensor runtime and model) is a library of its own, opened by the first
    // speak call that needs the model; until then the server holds nothing of it.
    auto engines = std::make_shared<sonarel::mcp::EngineLibrary>(sonarel::mcp::EngineLibrary::beside_executable());
    sonarel::mcp::RunEnd end = sonarel::mcp::run(
        sonarel::mcp::make_server(sonarel::mcp::make_speak_tool_handler([engines] { return engines->engine(); })),
        input, stdout);
    if (end.read_error) {
        fmt::print(stderr, "[sonarel-mcp] reading standard input failed: {}\n", *end.read_error);
        std::fflush(stderr);
        return 1;
    }
    return 0;
}

}  // namespace

int main() {
    tessalin::platform::set_binary_standard_streams();
    return sonarel::mcp::run_on_server_thread(serve, stderr);
}
