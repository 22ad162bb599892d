/*
 * Spawns a test's child program under POSIX with its standard streams on pipes, feeds standard
 * input from a writer thread while finish() drains stdout and stderr with poll, then reaps the
 * child and reports its exit code or ending signal. The constructor sets up pipes, environment and
 * signal dispositions before posix_spawn and keeps only this side's pipe ends. The writer thread
 * and finish() share those descriptors. finish() is meant to run once; the destructor kills the
 * child and runs it if a test did not. On Windows the constructor throws and the other entry
 * points do nothing.
 */
#include "support/child_process.hpp"

#include <stdexcept>
#include <thread>
#include <utility>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/ending_signals.hpp"

// The process environment, copied and edited into the child's, since posix_spawn takes envp
// explicitly.
extern char** environ;
#endif

namespace tessalin::testing {

#ifdef _WIN32

StartedChild::StartedChild(const std::filesystem::path&, const ChildOptions&) {
    throw std::runtime_error("child processes over pipes are only wired up for POSIX test hosts");
}

StartedChild::~StartedChild() = default;

void StartedChild::signal(int) const {}

ChildRun StartedChild::finish() { return {}; }

#else

namespace {

// Reports errno's text with what failed; where an error comes back as a return value, as
// posix_spawn's does, the caller copies it into errno first.
void fail(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

struct Pipe {
    int read_end = -1;
    int write_end = -1;
    Pipe() {
        int ends[2];
        // O_CLOEXEC keeps every pipe end out of the child through exec; the dup2 spawn actions
        // onto 0, 1 and 2 give the child copies without that flag.
        if (pipe2(ends, O_CLOEXEC) != 0) fail("pipe");
        read_end = ends[0];
        write_end = ends[1];
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    // Each end is set to -1 after closing, so the destructor never closes it a second time.
    void close_read() {
        if (read_end >= 0) ::close(read_end);
        read_end = -1;
    }
    void close_write() {
        if (write_end >= 0) ::close(write_end);
        write_end = -1;
    }
};

// Applies each change in order: it first removes every entry of its name, then adds itself if it
// holds '='. For example, "HOME" removes HOME, and "HOME=/x" replaces it.
std::vector<std::string> child_environment(const std::vector<std::string>& changes) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
    for (const std::string& change : changes) {
        std::string name = change.substr(0, change.find('='));
        std::erase_if(entries, [&](const std::string& entry) { return entry.starts_with(name + "="); });
        if (change.find('=') != std::string::npos) entries.push_back(change);
    }
    return entries;
}

// Lowers this process's soft core limit to 0, which the spawned child inherits; nothing changes if
// the limit cannot be read or is already 0.
void no_core_files() {
    rlimit core{};
    if (::getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur == 0) return;
    core.rlim_cur = 0;
    ::setrlimit(RLIMIT_CORE, &core);
}

void close_if_open(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

StartedChild::StartedChild(const std::filesystem::path& program, const ChildOptions& options)
    : pending_input_(options.input) {
    // A child that stops reading must not kill the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    // A child that SIGQUIT (or a crash) ends leaves no core file in the folder under test.
    no_core_files();

    Pipe input, output, error;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // close_stdin wins over stdin_path, which wins over the input pipe; in the first two cases the
    // pipe's read end never reaches the child.
    if (options.close_stdin) {
        posix_spawn_file_actions_addclose(&actions, 0);
    } else if (options.stdin_path) {
        posix_spawn_file_actions_addopen(&actions, 0, options.stdin_path->c_str(), O_RDONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&actions, input.read_end, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, output.write_end, 1);
    posix_spawn_file_actions_adddup2(&actions, error.write_end, 2);

    std::vector<std::string> argument_texts{program.string()};
    argument_texts.insert(argument_texts.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (std::string& text : argument_texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment_texts = child_environment(options.environment);
    std::vector<char*> envp;
    for (std::string& text : environment_texts) envp.push_back(text.data());
    envp.push_back(nullptr);

    // This process ignores SIGPIPE, and an ignored signal stays ignored across exec; the test
    // itself may have been started with SIGINT, SIGTERM, SIGHUP or any other ignored (a
    // background job, nohup).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t default_signals = tessalin::platform::ending_signal_set();
    sigaddset(&default_signals, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attributes, &default_signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns its error rather than setting errno.
    if (spawned != 0) {
        errno = spawned;
        fail("posix_spawn");
    }
    pid_ = pid;
    // While this process held the write ends of output and error, finish() would never see end of
    // file on them.
    input.close_read();
    output.close_write();
    error.close_write();
    if (options.stop_reading_stdout) output.close_read();
    stdout_closed_ = options.stop_reading_stdout;
    // This side's ends stay open with the child.
    input_ = std::exchange(input.write_end, -1);
    output_ = std::exchange(output.read_end, -1);
    error_ = std::exchange(error.read_end, -1);

    // Feeding from a separate thread while finish() reads lets neither side block on a full pipe.
    // A failed write, such as EPIPE from a child that closed its input (SIGPIPE being ignored),
    // stops the feeding, and closing input_ gives the child end of file.
    writer_ = std::thread([this] {
        std::string_view rest = pending_input_;
        while (!rest.empty()) {
            ssize_t written = ::write(input_, rest.data(), rest.size());
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(written));
        }
        close_if_open(input_);
    });
}

StartedChild::~StartedChild() {
    // Killing first keeps finish() from waiting on a child a failed test left running; exceptions
    // are dropped because a destructor must not throw.
    if (finished_) return;
    ::kill(pid_, SIGKILL);
    try {
        finish();
    } catch (...) {
    }
}

void StartedChild::signal(int number) const { ::kill(pid_, number); }

ChildRun StartedChild::finish() {
    ChildRun run;
    pollfd streams[2] = {{output_, POLLIN, 0}, {error_, POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    // With stdout already closed, output_ is -1, which poll ignores, so only stderr is counted.
    int open_streams = stdout_closed_ ? 1 : 2;
    while (open_streams > 0) {
        if (poll(streams, 2, -1) < 0) {
            if (errno == EINTR) continue;
            fail("poll");
        }
        for (int i = 0; i < 2; ++i) {
            if (streams[i].fd < 0 || streams[i].revents == 0) continue;
            char buffer[65536];
            ssize_t got = ::read(streams[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                streams[i].fd = -1;
                --open_streams;
            }
        }
    }
    writer_.join();
    close_if_open(output_);
    close_if_open(error_);

    int status = 0;
    // Reaping only after both streams ended keeps a child blocked on a full pipe from never
    // exiting.
    while (waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) fail("waitpid");
    }
    finished_ = true;
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    return run;
}

// Signal 0 only checks existence; EPERM means the process exists but may not be signalled from
// here.
bool process_exists(int pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

#endif

ChildRun run_child(const std::filesystem::path& program, const ChildOptions& options) {
    return StartedChild(program, options).finish();
}

// The condition is checked at least once, even with a zero timeout.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace tessalin::testing
