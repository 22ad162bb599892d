#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/folder_handle.hpp"

#ifndef _WIN32
#include <signal.h>
#endif

namespace tessalin::platform {

// What goes with this process when a signal that ends it comes (an interrupt: SIGINT, SIGTERM,
// SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1 and every other signal of ending_signals.hpp; Ctrl-C, a host
// that quits, a closed terminal or a dropped ssh session, Ctrl-\, a write to a pipe whose reader
// has gone, a user's or a timer's signal; on Windows the console's Ctrl-C, Ctrl-Break and close
// events): temporary files and folders that would otherwise stay behind, and child processes that
// would go on writing them. A signal that reports a fault of the program (SIGSEGV, SIGABRT, ...)
// ends it as it stands.
//
// A registration holds one entry of a fixed table (32 entries; one more registers nothing)
// until it is released or destroyed. The first registration installs the handlers, once, for
// each signal whose action is still the default: a signal ignored by then (since the process
// started, or by the program, as the server ignores SIGPIPE) stays ignored, and one the program
// handles itself keeps its handler. The handler works from
// the table alone (no allocation, no locks; any thread may take the signal): it ends the
// registered children (SIGKILL, then reaps them), removes the registered names newest first,
// so that a folder registered before the files in it is empty by its turn, then ends the
// process with the signal's default action, so that its exit status names the signal. A
// registration released while the handler runs on another thread is either removed whole or
// not at all. SIGKILL cannot be handled; what it ends leaves everything behind.
class InterruptCleanup {
public:
    InterruptCleanup() = default;  // registers nothing

    // A file removed on an interrupt. A path holding a NUL character, or too long for an entry
    // (4096 units made absolute), registers nothing.
    static InterruptCleanup file(const std::filesystem::path& path);
    // The file `name` in `folder`, removed on an interrupt from that folder, whatever its path;
    // the handle must stay open until the registration is released.
    static InterruptCleanup file_in(const FolderHandle& folder, const std::filesystem::path& name);
    // A folder removed on an interrupt, once it is empty (the files in it registered after it).
    static InterruptCleanup folder(const std::filesystem::path& path);
    // A child process ended on an interrupt: its process id on POSIX systems, its process
    // handle on Windows. It must stay unreaped (unclosed) until the registration is released.
    static InterruptCleanup child(std::intptr_t process);

    InterruptCleanup(InterruptCleanup&& other) noexcept : slot_(other.slot_) { other.slot_ = -1; }
    InterruptCleanup& operator=(InterruptCleanup&& other) noexcept;
    InterruptCleanup(const InterruptCleanup&) = delete;
    InterruptCleanup& operator=(const InterruptCleanup&) = delete;
    ~InterruptCleanup() { release(); }

    // Whether an entry is held (false for a full table or a path that cannot be registered).
    bool active() const { return slot_ >= 0; }
    // Gives the entry back: an interrupt from now on leaves the name (or child) alone.
    void release() noexcept;

private:
    explicit InterruptCleanup(int slot) : slot_(slot) {}

    int slot_ = -1;
};

// While one lives, an interrupt waits, whichever thread takes it: the handler leaves it for the
// hold, and as the last hold of the process ends, the first interrupt that came meanwhile is acted
// on (on Windows the console event's thread waits for that moment). So what is done under a hold
// is done whole: a file and its registration, made together so that no interrupt finds the one
// without the other; a child started and registered; a file written where it is, which an
// interrupt must not leave half old and half new. Holds nest and may be taken on several threads
// at once. A hold begun once an interrupt is ending the process waits for that end. Nothing under
// a hold may wait on something outside the process (a pipe, a terminal): the interrupt would wait
// as long. The handlers are installed by the first hold, as by the first registration.
class HeldInterrupts {
public:
    HeldInterrupts();
    ~HeldInterrupts();
    HeldInterrupts(const HeldInterrupts&) = delete;
    HeldInterrupts& operator=(const HeldInterrupts&) = delete;

#ifndef _WIN32
    // The calling thread's signal mask from before the hold (for a child that should start
    // with it).
    const sigset_t& previous_mask() const { return previous_; }

private:
    sigset_t previous_;
#endif
};

}  // namespace tessalin::platform
