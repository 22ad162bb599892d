#pragma once

// Writes that fail with an error instead of ending the process: POSIX systems raise a signal
// for some failed writes, and its default action kills the writer in the middle of the write,
// with nothing cleaned up and no word said. Each call applies to the whole process, every
// thread, and the programs it starts; a program calls them once at start-up. Nothing to do on
// Windows, where such writes only fail.

namespace tessalin::platform {

// A write to a pipe or socket whose reader has gone fails with EPIPE instead of raising SIGPIPE:
// for a program that writes to a peer which may go away.
void ignore_broken_pipe_signal();

// A write past the process's file-size limit (`ulimit -f`, `prlimit --fsize`, a service's limit)
// fails with EFBIG instead of raising SIGXFSZ, as one on a full disk fails: for a program that
// writes files.
void ignore_file_size_limit_signal();

}  // namespace tessalin::platform
