/*
 * Sets SIGPIPE or SIGXFSZ to ignored through sigaction on POSIX systems; on Windows both calls do
 * nothing.
 */
#include "platform/write_signals.hpp"

#ifndef _WIN32
#include <csignal>
#endif

namespace tessalin::platform {

namespace {

#ifndef _WIN32
void ignore(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    // No signals are blocked while the disposition applies.
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}
#endif

}  // namespace

void ignore_broken_pipe_signal() {
#ifndef _WIN32
    ignore(SIGPIPE);
#endif
}

void ignore_file_size_limit_signal() {
#ifndef _WIN32
    ignore(SIGXFSZ);
#endif
}

}  // namespace tessalin::platform
