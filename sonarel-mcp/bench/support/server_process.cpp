/*
 * Runs a program as a child process whose standard input and output are pipes held here, with its
 * standard error sent to a file. start spawns the child with a changed environment and records the
 * spawn time. send_line and read_line then carry lines ending in line feeds; read_line keeps any
 * bytes past a line in pending_ for the next call. wait, which the destructor also calls, closes
 * the input so the child sees end of file, then reaps it. On Windows every call fails or does
 * nothing.
 */
#include "support/server_process.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace sonarel::mcp::bench {

#ifdef _WIN32

std::expected<ServerProcess, std::string> ServerProcess::start(const std::filesystem::path&,
                                                               const std::vector<std::string>&,
                                                               const std::filesystem::path&) {
    return std::unexpected(std::string("the server benchmarks start their child over POSIX pipes only"));
}

ServerProcess::ServerProcess(ServerProcess&& other) noexcept = default;
ServerProcess::~ServerProcess() = default;
bool ServerProcess::send_line(std::string_view) { return false; }
std::optional<std::string> ServerProcess::read_line() { return std::nullopt; }
void ServerProcess::close_input() {}
std::optional<int> ServerProcess::wait() { return std::nullopt; }

#else

namespace {

// Gives the call name followed by the text for the error number.
std::string failure(const char* call, int error) { return std::string(call) + ": " + std::strerror(error); }

// Setting fd to -1 makes a second call do nothing, as when close_input runs and then the
// destructor runs.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// This process's environment with `changes` applied, as NAME=value entries.
std::vector<std::string> child_environment(const std::vector<std::string>& changes) {
    std::vector<std::string> entries;
    // The parent environment is copied first, so the child inherits every variable that no change
    // mentions.
    for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
    for (const std::string& change : changes) {
        // The prefix includes the '=', so a change to HOME removes HOME=… entries but not a
        // variable such as HOMEDIR. "HOME=/x" replaces the variable, while "HOME" alone only
        // removes it.
        const std::string prefix = change.substr(0, change.find('=')) + "=";
        std::erase_if(entries, [&](const std::string& entry) { return entry.starts_with(prefix); });
        if (change.find('=') != std::string::npos) entries.push_back(change);
    }
    return entries;
}

// The pointers point into texts, so texts must outlive every use of them. The list ends with
// nullptr, as argv and envp require.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

std::expected<ServerProcess, std::string> ServerProcess::start(const std::filesystem::path& program,
                                                               const std::vector<std::string>& environment,
                                                               const std::filesystem::path& stderr_path) {
    // A child that ends early must not end the benchmark with SIGPIPE on the next write.
    ::signal(SIGPIPE, SIG_IGN);
    int input[2];
    int output[2];
    // O_CLOEXEC keeps the pipe ends out of this and other spawned programs. The dup2 actions give
    // the child its own copies on 0 and 1, and those copies do not carry the flag.
    if (::pipe2(input, O_CLOEXEC) != 0) return std::unexpected(failure("pipe", errno));
    if (::pipe2(output, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(input[0]);
        ::close(input[1]);
        return std::unexpected(failure("pipe", error));
    }

    // Everything the spawn needs is prepared before the clock starts.
    std::vector<std::string> argument_texts{program.string()};
    std::vector<char*> argv = pointers_to(argument_texts);
    std::vector<std::string> environment_texts = child_environment(environment);
    std::vector<char*> envp = pointers_to(environment_texts);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    // The file is truncated at every start, so it holds only the latest child's standard error.
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    // The clock is read just before posix_spawn, so the measured time leaves out the preparation
    // above.
    const auto started = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    // The parent then closes the child's pipe ends. Otherwise this process would still hold a
    // write end of the output, and read_line would never see end of file after the child exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    if (spawned != 0) {
        ::close(input[1]);
        ::close(output[0]);
        // posix_spawn returns its error number rather than setting errno.
        return std::unexpected(failure("posix_spawn", spawned));
    }
    return ServerProcess(pid, input[1], output[0], started);
}

// The moved-from value gets -1 descriptors and waited_ set to true, so its destructor neither
// closes nor waits.
ServerProcess::ServerProcess(ServerProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::exchange(other.input_, -1)),
      output_(std::exchange(other.output_, -1)),
      started_(other.started_),
      pending_(std::move(other.pending_)),
      waited_(std::exchange(other.waited_, true)) {}

ServerProcess::~ServerProcess() {
    close_fd(input_);
    close_fd(output_);
    // Checking waited_ keeps a child that wait already reaped from being waited on a second time.
    if (pid_ > 0 && !waited_) (void)wait();
}

bool ServerProcess::send_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::string_view rest = text;
    while (!rest.empty()) {
        // write may take only part of the text, so the loop writes what remains. With SIGPIPE
        // ignored, a closed read end makes write fail, and the call returns false.
        const ssize_t written = ::write(input_, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

std::optional<std::string> ServerProcess::read_line() {
    for (;;) {
        const std::size_t end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        char buffer[65536];
        const ssize_t got = ::read(output_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        // A read of 0 means every write end is closed. A final piece without a line feed stays in
        // pending_ and is never returned.
        if (got <= 0) return std::nullopt;
        pending_.append(buffer, static_cast<std::size_t>(got));
    }
}

void ServerProcess::close_input() { close_fd(input_); }

std::optional<int> ServerProcess::wait() {
    // Closing the input first lets a child that reads until end of file finish; otherwise waitpid
    // could block forever.
    close_input();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    waited_ = true;
    // A child ended by a signal yields no exit code.
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return std::nullopt;
}

#endif

bool ServerProcess::initialize(std::string_view client_name) {
    const std::string request =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
        R"("clientInfo":{"name":")" + std::string(client_name) + R"(","version":"1.0"}}})";
    // Only the arrival of an answer line counts; its content is not parsed.
    return send_line(request) && read_line() && send_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    // A file that cannot be opened yields an empty string.
    return std::string(std::istreambuf_iterator<char>(file), {});
}

namespace {

// A "Name:     12345 kB" line of /proc/<pid>/status in bytes.
std::optional<std::uint64_t> status_bytes(int pid, std::string_view name) {
#ifdef __linux__
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // The ':' test keeps longer names that share the prefix from matching. For "VmRSS:   12345
        // kB", stoull skips the spaces and stops at " kB", giving 12345 * 1024 = 12641280 bytes.
        if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') continue;
        return std::stoull(line.substr(name.size() + 1)) * 1024;
    }
    // No value is returned when the file cannot be opened, for example after the process has been
    // reaped.
    return std::nullopt;
#else
    (void)pid;
    (void)name;
    return std::nullopt;
#endif
}

}  // namespace

std::optional<std::uint64_t> resident_bytes(int pid) { return status_bytes(pid, "VmRSS"); }

std::optional<std::uint64_t> peak_resident_bytes(int pid) { return status_bytes(pid, "VmHWM"); }

}  // namespace sonarel::mcp::bench
