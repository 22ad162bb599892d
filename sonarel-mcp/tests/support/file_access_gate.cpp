/*
 * Puts a fanotify permission watch on one file and answers its events on a background thread.
 * `watch` creates the group, marks the path for open and access permission events, and starts a
 * thread that polls the group, runs the test's callback for each held event and then writes
 * FAN_ALLOW back. The State is shared between the gate and that thread, which stops only when the
 * destructor sets `stop` and joins it. On platforms other than Linux, `watch` always fails with a
 * message and the destructor does nothing.
 */
#include "support/file_access_gate.hpp"

#include <atomic>
#include <thread>

#ifdef __linux__
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace sonarel::mcp::testing {

// The gate owns this through state_, and the answering thread reads it through a raw pointer, so
// it must outlive that thread; the destructor joins before the unique_ptr frees it.
struct FileAccessGate::State {
    int group = -1;  // the fanotify group's descriptor
    std::function<void(Access)> before_allowing;
    // Set only by the destructor; the thread checks it once per loop, between polls.
    std::atomic<bool> stop{false};
    std::thread answering;
};

FileAccessGate::FileAccessGate(std::unique_ptr<State> state) : state_(std::move(state)) {}

#ifdef __linux__

namespace {

// Each read of the group returns a batch of event records in one buffer, walked with FAN_EVENT_OK
// and FAN_EVENT_NEXT, which bound every step by the bytes still left.
void answer_events(FileAccessGate::State& state) {
    alignas(fanotify_event_metadata) char buffer[4096];
    while (!state.stop.load()) {
        pollfd ready{state.group, POLLIN, 0};
        // The 50 ms timeout brings the loop back to the stop check even when no access comes;
        // timeouts and poll errors both just loop again.
        if (::poll(&ready, 1, 50) <= 0) continue;
        const ssize_t length = ::read(state.group, buffer, sizeof buffer);
        // The group is nonblocking, so a read with nothing ready fails and is skipped.
        if (length <= 0) continue;
        auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
        for (ssize_t left = length; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
            if (event->vers != FANOTIFY_METADATA_VERSION) continue;
            // An event carrying FAN_OPEN_PERM is reported as Open; any other event, including
            // FAN_ACCESS_PERM, is reported as Read.
            const auto access = (event->mask & FAN_OPEN_PERM) != 0 ? FileAccessGate::Access::Open
                                                                     : FileAccessGate::Access::Read;
            // The process that opened or read the file stays held until the FAN_ALLOW reply for
            // its event's descriptor is written, which happens only after the callback has
            // returned.
            if ((event->mask & (FAN_OPEN_PERM | FAN_ACCESS_PERM)) != 0) {
                state.before_allowing(access);
                const fanotify_response allow{event->fd, FAN_ALLOW};
                (void)!::write(state.group, &allow, sizeof allow);
            }
            // Each event arrives with an open descriptor to the file, which the group must close
            // itself.
            if (event->fd >= 0) ::close(event->fd);
        }
    }
}

}  // namespace

std::expected<std::unique_ptr<FileAccessGate>, std::string> FileAccessGate::watch(
    const std::filesystem::path& path, std::function<void(Access)> before_allowing) {
    auto state = std::make_unique<State>();
    state->before_allowing = std::move(before_allowing);
    // FAN_CLASS_CONTENT is the class that may receive permission events, and FAN_NONBLOCK suits
    // the poll-then-read loop; the second argument gives the flags of the descriptors handed out
    // with each event.
    state->group = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC | O_LARGEFILE);
    if (state->group < 0)
        return std::unexpected(std::string("fanotify permission events are not available here: ") + std::strerror(errno));
    if (::fanotify_mark(state->group, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ACCESS_PERM, AT_FDCWD, path.c_str()) != 0) {
        // errno is saved first because close may overwrite it.
        const int error = errno;
        ::close(state->group);
        return std::unexpected("fanotify cannot watch " + path.string() + ": " + std::strerror(error));
    }
    // The thread gets a raw pointer because the unique_ptr is moved into the gate right after; the
    // State object itself never moves.
    State* answering = state.get();
    state->answering = std::thread([answering] { answer_events(*answering); });
    // The constructor is private, so make_unique cannot reach it.
    return std::unique_ptr<FileAccessGate>(new FileAccessGate(std::move(state)));
}

// Joining before closing the group keeps the thread from polling or writing on a descriptor that
// is already closed.
FileAccessGate::~FileAccessGate() {
    state_->stop = true;
    if (state_->answering.joinable()) state_->answering.join();
    // Closing the group lets every access it still holds go on.
    if (state_->group >= 0) ::close(state_->group);
}

#else

std::expected<std::unique_ptr<FileAccessGate>, std::string> FileAccessGate::watch(const std::filesystem::path&,
                                                                                  std::function<void(Access)>) {
    return std::unexpected(std::string("holding a file's accesses is wired up for Linux (fanotify) only"));
}

FileAccessGate::~FileAccessGate() = default;

#endif

}  // namespace sonarel::mcp::testing
