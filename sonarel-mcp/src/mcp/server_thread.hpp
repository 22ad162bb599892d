#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>

namespace sonarel::mcp {

// The server thread's stack: 32 MiB.
inline constexpr std::size_t server_stack_bytes = 33'554'432;

// The exit status after a fatal error.
inline constexpr int fatal_exit_status = 101;

// Runs `body` on one new thread with the server stack, waits for it without a time limit
// and gives the process exit status: what `body` returned, or fatal_exit_status after the
// thread could not be started ("spawning the server thread: ...") or `body` ended by an
// exception ("the server thread panicked: ..."), with that report written to `diagnostics`.
int run_on_server_thread(const std::function<int()>& body, std::FILE* diagnostics);

}  // namespace sonarel::mcp
