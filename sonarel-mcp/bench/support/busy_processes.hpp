#pragma once

// Other programs keeping processors busy, for measuring how the server fares on a shared
// machine: child processes that do nothing but spin. They run for the life of the value and are
// killed when it ends; on Linux they are also killed when this process dies in any other way.
// Wired up for POSIX hosts only; elsewhere `start` reports that it cannot run.

#include <expected>
#include <string>
#include <vector>

namespace sonarel::mcp::bench {

class BusyProcesses {
public:
    // Starts `count` spinning processes (none for 0). The message of a failure says which call
    // failed; the processes started before it are killed again.
    static std::expected<BusyProcesses, std::string> start(int count);

    BusyProcesses(BusyProcesses&& other) noexcept;
    BusyProcesses& operator=(BusyProcesses&&) = delete;
    BusyProcesses(const BusyProcesses&) = delete;
    BusyProcesses& operator=(const BusyProcesses&) = delete;
    // Kills every process and waits for it.
    ~BusyProcesses();

    int count() const { return static_cast<int>(pids_.size()); }

private:
    BusyProcesses() = default;
    std::vector<int> pids_;
};

}  // namespace sonarel::mcp::bench
