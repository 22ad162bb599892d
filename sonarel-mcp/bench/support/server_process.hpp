#pragma once

// The server program as a child process for the benchmarks: its standard input and output are
// pipes the benchmark talks JSON-RPC lines over, its standard error goes to a file. Spawning is
// wired up for POSIX hosts only (posix_spawn); elsewhere `start` reports that it cannot run.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonarel::mcp::bench {

class ServerProcess {
public:
    // Starts `program` with this process's environment changed by `environment` (entries
    // NAME=value; NAME alone removes the variable) and its standard error written to
    // `stderr_path`. The message of a failure says which call failed and why.
    static std::expected<ServerProcess, std::string> start(const std::filesystem::path& program,
                                                           const std::vector<std::string>& environment,
                                                           const std::filesystem::path& stderr_path);

    ServerProcess(ServerProcess&& other) noexcept;
    ServerProcess& operator=(ServerProcess&&) = delete;
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    // Closes both pipes and waits for a child that was not waited for yet.
    ~ServerProcess();

    // Writes `line` and a line feed to the child's standard input; false when the pipe failed.
    bool send_line(std::string_view line);
    // The next whole line of the child's standard output without its line feed; none at the
    // end of the output or on a read error.
    std::optional<std::string> read_line();
    // The MCP opening as client `client_name`: initialize, its answer, then the initialized
    // notification; false when a pipe failed or no answer came.
    bool initialize(std::string_view client_name);
    // Ends the child's standard input (its signal to finish).
    void close_input();
    // Waits for the child to end: its exit code, none when it ended another way.
    std::optional<int> wait();

    int pid() const { return pid_; }
    // When `start` called the spawn: the zero of a start-up measurement.
    std::chrono::steady_clock::time_point started() const { return started_; }

private:
    ServerProcess(int pid, int input, int output, std::chrono::steady_clock::time_point started)
        : pid_(pid), input_(input), output_(output), started_(started) {}

    int pid_ = -1;
    int input_ = -1;   // write end of the child's standard input
    int output_ = -1;  // read end of the child's standard output
    std::chrono::steady_clock::time_point started_{};
    std::string pending_;  // output read past the last line handed out
    bool waited_ = false;
};

// The whole of a text file such as the server's standard error, empty when it cannot be read.
std::string file_text(const std::filesystem::path& path);

// The resident set size of process `pid` in bytes (VmRSS), where the platform reports it
// (Linux /proc); none elsewhere or when it cannot be read.
std::optional<std::uint64_t> resident_bytes(int pid);

// The most it has been since the process started (VmHWM), under the same conditions.
std::optional<std::uint64_t> peak_resident_bytes(int pid);

}  // namespace sonarel::mcp::bench
