/*
 * Starts child processes that spin on a processor until the BusyProcesses value that owns them is
 * destroyed, so that a measurement runs on a loaded machine. start forks each child and records
 * its pid, and the destructor kills and reaps every recorded child. On Windows, start succeeds
 * only for a count of zero or less, with no children.
 */
#include "support/busy_processes.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#endif

namespace sonarel::mcp::bench {

BusyProcesses::BusyProcesses(BusyProcesses&& other) noexcept : pids_(std::exchange(other.pids_, {})) {}

#ifdef _WIN32

std::expected<BusyProcesses, std::string> BusyProcesses::start(int count) {
    if (count <= 0) return BusyProcesses();
    return std::unexpected(std::string("spinning processes are started on POSIX hosts only"));
}

BusyProcesses::~BusyProcesses() = default;

#else

namespace {

[[noreturn]] void spin_forever(pid_t parent) {
#if defined(__linux__)
    // Die with the benchmark, however it ends.
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    // If the parent died before prctl took effect, the death signal would never arrive, so the
    // child leaves at once. _exit skips the stdio buffers and exit handlers that fork copied from
    // the parent.
    if (getppid() != parent) _exit(0);  // the benchmark ended before the line above
    // volatile keeps the compiler from removing the endless increment.
    volatile unsigned long long counter = 0;
    for (;;) counter = counter + 1;
}

}  // namespace

std::expected<BusyProcesses, std::string> BusyProcesses::start(int count) {
    BusyProcesses busy;
    const pid_t parent = getpid();
    for (int i = 0; i < count; ++i) {
        const pid_t pid = fork();
        // Returning here destroys busy, so the children forked so far are killed and reaped by its
        // destructor.
        if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
        if (pid == 0) spin_forever(parent);
        busy.pids_.push_back(pid);
    }
    return busy;
}

BusyProcesses::~BusyProcesses() {
    // Every child is signalled before any wait, so they all end together; waitpid is retried only
    // when a signal interrupts it.
    for (const int pid : pids_) (void)kill(pid, SIGKILL);
    for (const int pid : pids_) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

#endif

}  // namespace sonarel::mcp::bench
