/*
 * Sets SIGPIPE to ignored through sigaction with an empty mask; on Windows it does nothing.
 */
#include "platform/broken_pipe.hpp"

#ifndef _WIN32
#include <csignal>
#endif

namespace tessalin::platform {

void ignore_broken_pipe_signal() {
#ifndef _WIN32
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
#endif
}

}  // namespace tessalin::platform
