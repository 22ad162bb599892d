/*
 * Runs the server body on its own large-stack thread. A failure to start that thread, or an
 * exception escaping the body, becomes one prefixed fatal line on the diagnostics stream and the
 * fatal exit status.
 */
#include "mcp/server_thread.hpp"

#include <exception>
#include <string>

#include <fmt/format.h>

#include "mcp/line_writer.hpp"
#include "platform/thread.hpp"

namespace sonarel::mcp {

namespace {

std::string describe(const std::exception_ptr& failure) {
    try {
        // The captured exception is rethrown only to read its message; an exception not derived
        // from std::exception gets a fixed text.
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

}  // namespace

int run_on_server_thread(const std::function<int()>& body, std::FILE* diagnostics) {
    int status = 0;
    // The thread writes status, and it is read only after join returns.
    auto thread = tessalin::platform::Thread::start(server_stack_bytes, [&] { status = body(); });
    if (!thread) {
        write_line(diagnostics,
                   fmt::format("[sonarel-mcp] fatal error: spawning the server thread: {}", thread.error().message()));
        return fatal_exit_status;
    }
    if (std::exception_ptr failure = thread->join()) {
        write_line(diagnostics, fmt::format("[sonarel-mcp] fatal error: the server thread panicked: {}", describe(failure)));
        return fatal_exit_status;
    }
    return status;
}

}  // namespace sonarel::mcp
