#pragma once

// Holds every open and every read of one file, by any process, until the test has acted on it:
// with it a test can change a file at an exact point of another program's work (after its open,
// before its first read, say) without a knob in that program. Built on Linux fanotify permission
// events, which need CAP_SYS_ADMIN; elsewhere, or without that privilege, `watch` says why it
// cannot.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace sonarel::mcp::testing {

class FileAccessGate {
public:
    enum class Access { Open, Read };

    // Starts holding the opens and reads of `path` (the file it names now, followed by no later
    // rename) on a thread of the gate's own: each waits until `before_allowing` has returned.
    // That callback runs on the gate's thread, one access at a time; it must not open or read
    // the file itself (it would wait for itself), but may change it through a descriptor the test
    // opened before the gate.
    static std::expected<std::unique_ptr<FileAccessGate>, std::string> watch(
        const std::filesystem::path& path, std::function<void(Access)> before_allowing);

    // Stops: every access still held, and every later one, goes on.
    ~FileAccessGate();
    FileAccessGate(const FileAccessGate&) = delete;
    FileAccessGate& operator=(const FileAccessGate&) = delete;

    struct State;

private:
    explicit FileAccessGate(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace sonarel::mcp::testing
