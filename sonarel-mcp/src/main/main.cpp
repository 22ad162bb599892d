// sonarel-mcp: the MCP server. The host starts it as a child process and talks JSON-RPC to
// it over standard input and output, one message per line. Command-line arguments are
// ignored; nothing is read or loaded before the first request asks for it.

#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "mcp/line_writer.hpp"
#include "mcp/line_reader.hpp"
#include "mcp/mcp_server.hpp"
#include "mcp/server_thread.hpp"
#include "mcp/engine_library.hpp"
#include "mcp/speak_tool_handler.hpp"
#include "platform/paths.hpp"
#include "platform/write_signals.hpp"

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
        sonarel::mcp::write_line(stderr, fmt::format("[sonarel-mcp] reading standard input failed: {}", *end.read_error));
        return 1;
    }
    return 0;
}

}  // namespace

int main() {
    tessalin::platform::set_binary_standard_streams();
    // A host that stops reading (or dies during a speak call) must not end the server with
    // the next answer: the write fails instead, the answer is lost and serving goes on.
    tessalin::platform::ignore_broken_pipe_signal();
    // A WAV file that would pass a file-size limit fails that speak call, which removes its
    // temporary file and keeps the old output, instead of killing the server mid-write.
    tessalin::platform::ignore_file_size_limit_signal();
    return sonarel::mcp::run_on_server_thread(serve, stderr);
}
