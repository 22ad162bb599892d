#pragma once

#ifndef _WIN32
#include <signal.h>

#include <span>

namespace tessalin::platform {

// The signals whose default action ends the process and that a program may catch: Ctrl-C
// (SIGINT), a polite kill (SIGTERM), the end of the terminal or session (SIGHUP), SIGQUIT
// (Ctrl-\ at a terminal), a write to a pipe whose reader has gone (SIGPIPE), the user's own
// signals, the timers' and the processor-time limit's, the system's (SIGPOLL, SIGPWR,
// SIGSTKFLT) and the real-time signals the C library leaves to programs. Not among them: the
// signals that report a fault of the program itself (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT,
// SIGTRAP, SIGSYS), which must end it where it stands, and SIGXFSZ, which the programs ignore so
// that a write past the file-size limit fails as one on a full disk does. In ascending order.
std::span<const int> ending_signals();

// The same signals as a set, to block or to mask in a handler.
sigset_t ending_signal_set();

}  // namespace tessalin::platform
#endif
