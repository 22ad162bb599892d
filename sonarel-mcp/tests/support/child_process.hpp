#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonarel::mcp::testing {

// How one run of a child program went.
struct ChildRun {
    std::string out;               // everything written on standard output
    std::string err;               // everything written on standard error
    std::optional<int> exit_code;  // none when ended by a signal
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

// Runs `program` to its end over pipes and collects both output streams. The child starts
// with the default action for SIGPIPE, as under a host that does not ignore it.
ChildRun run_child(const std::filesystem::path& program, const ChildOptions& options);

}  // namespace sonarel::mcp::testing
