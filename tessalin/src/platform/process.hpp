#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "error/io_error.hpp"
#include "platform/folder_handle.hpp"

namespace tessalin::platform {

// How a child process ended: its exit code, or none when it was ended by a signal
// (or another way that leaves no exit code).
struct ExitStatus {
    std::optional<int> code;
    bool success() const { return code == 0; }
};

// Where a child's standard input comes from.
enum class ChildInput {
    Shared,      // this process's own
    NullDevice,  // the null device: the child reads the end at once, never this process's input
};

// Starts `program` with `arguments` (not including the program name itself) as a child
// process that shares this process's standard output and error, and its standard input
// unless `input` says otherwise, and waits for it to end, without a time limit. No shell is
// involved: every argument reaches the child exactly as given. A `program` without a
// directory part is looked up the way the platform looks up programs started by name (PATH).
// While it runs the child is registered with InterruptCleanup: when an interrupt ends this
// process, the child is ended first. On Linux it also ends (SIGKILL) when this process ends in
// any other way, SIGKILL included, so that it never goes on alone. It starts with this thread's
// signal mask and with the default action for every signal this process handles.
// With `shared_folder`, the child holds that folder's handle
// too, so that the paths it gives (FolderHandle::path_of) name the same files in the child.
// Failing to start the child, or to wait for it, is an I/O error.
std::expected<ExitStatus, IoError> run_process(const std::string& program, const std::vector<std::string>& arguments,
                                               ChildInput input = ChildInput::Shared,
                                               const FolderHandle* shared_folder = nullptr);

}  // namespace tessalin::platform
