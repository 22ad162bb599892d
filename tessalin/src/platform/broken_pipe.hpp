#pragma once

namespace tessalin::platform {

// Makes a write to a pipe or socket whose reader has gone fail with an error (EPIPE) instead
// of ending the process: POSIX systems raise SIGPIPE for such a write, and its default action
// kills the writer. Applies to the whole process and to every thread; a program that writes
// to a peer which may go away calls it once at start-up. Nothing to do on Windows, where
// such a write only fails.
void ignore_broken_pipe_signal();

}  // namespace tessalin::platform
