#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tessalin::testing {

// How one run of a child program went.
struct ChildRun {
    std::string out;               // everything written on standard output
    std::string err;               // everything written on standard error
    std::optional<int> exit_code;  // none when ended by a signal
    std::optional<int> signal;     // the signal that ended it, if one did
};

struct ChildOptions {
    std::vector<std::string> arguments{};
    // Standard input is a pipe fed with `input` and then closed, unless `stdin_path` names
    // a file (or folder) to open as standard input instead.
    std::string input{};
    std::optional<std::filesystem::path> stdin_path{};
    bool close_stdin = false;  // start the child with no standard input at all
    // Close the reading end of the child's standard output before sending any input, as a
    // host that stops reading does: every write of the child to it then fails.
    bool stop_reading_stdout = false;
    // Extra environment entries NAME=value; NAME alone removes the variable.
    std::vector<std::string> environment{};
};

// `program` running over pipes, its input fed from the start, until finish() collects both
// output streams (a child writing more than a pipe holds waits for that). The child starts
// with the default actions for the signals that end a program (platform/ending_signals.hpp) and
// SIGXFSZ, as under a host that does not ignore them, and dumps no core (neither does this process from then on).
class StartedChild {
public:
    StartedChild(const std::filesystem::path& program, const ChildOptions& options);
    StartedChild(const StartedChild&) = delete;
    StartedChild& operator=(const StartedChild&) = delete;
    // A child not finished (a failed test) is killed and reaped.
    ~StartedChild();

    int pid() const { return pid_; }
    // Sends the child `number` (SIGTERM, SIGSTOP...).
    void signal(int number) const;
    // Reads both streams to their end and waits for the child.
    ChildRun finish();

private:
    int pid_ = -1;
    int input_ = -1, output_ = -1, error_ = -1;  // this side's ends of the pipes
    bool stdout_closed_ = false;
    std::string pending_input_;
    std::thread writer_;
    bool finished_ = false;
};

// Runs `program` to its end over pipes and collects both output streams (as StartedChild).
ChildRun run_child(const std::filesystem::path& program, const ChildOptions& options);

// Waits up to `timeout` for `condition` to hold, looking every millisecond; whether it held.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(30));

#ifndef _WIN32
// Whether a process `pid` exists (a zombie included).
bool process_exists(int pid);
#endif

}  // namespace tessalin::testing
