#include "platform/process.hpp"

#ifdef _WIN32
#include <windows.h>

#include <optional>
#include <system_error>
#include <utility>
#else
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#endif
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include "platform/interrupt_cleanup.hpp"

namespace tessalin::platform {

#ifdef _WIN32

namespace {

std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

// Quotes one argument so that the child's C runtime splits it back unchanged
// (backslashes are literal except before a double quote).
void append_quoted(std::wstring& command_line, const std::wstring& argument) {
    if (!command_line.empty()) command_line += L' ';
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        command_line += argument;
        return;
    }
    command_line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            command_line.append(backslashes * 2 + 1, L'\\');
        } else {
            command_line.append(backslashes, L'\\');
        }
        backslashes = 0;
        command_line += c;
    }
    command_line.append(backslashes * 2, L'\\');
    command_line += L'"';
}

IoError last_error() {
    return IoError::custom(IoError::Kind::Other,
                           std::system_category().message(static_cast<int>(GetLastError())));
}

}  // namespace

std::expected<ExitStatus, IoError> run_process(const std::string& program, const std::vector<std::string>& arguments,
                                               ChildInput input, const FolderHandle*) {
    // A folder's handle is its path here, which the child takes as it is.
    std::wstring command_line;
    append_quoted(command_line, widen(program));
    for (const auto& argument : arguments) append_quoted(command_line, widen(argument));

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    HANDLE null_input = INVALID_HANDLE_VALUE;
    if (input == ChildInput::NullDevice) {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        null_input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                                 0, nullptr);
        if (null_input == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
        startup.dwFlags |= STARTF_USESTDHANDLES;
        startup.hStdInput = null_input;
        startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    }
    PROCESS_INFORMATION info{};
    const BOOL started = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                        &startup, &info);
    std::optional<IoError> start_error;
    if (!started) start_error = last_error();  // before CloseHandle can change the last error
    if (null_input != INVALID_HANDLE_VALUE) CloseHandle(null_input);
    if (start_error) return std::unexpected(std::move(*start_error));
    CloseHandle(info.hThread);
    // Ended by the console handler when this process is; the handle stays open until then.
    InterruptCleanup child = InterruptCleanup::child(reinterpret_cast<std::intptr_t>(info.hProcess));
    ExitStatus status;
    DWORD code = 0;
    if (WaitForSingleObject(info.hProcess, INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(info.hProcess, &code)) {
        IoError error = last_error();
        child.release();
        CloseHandle(info.hProcess);
        return std::unexpected(std::move(error));
    }
    child.release();
    CloseHandle(info.hProcess);
    status.code = static_cast<int>(code);
    return status;
}

#else

namespace {

// What the child does between fork and exec, prepared beforehand: it may only make calls that are
// safe in a signal handler, since another thread of this process may have held a lock as it forked.
struct ChildStart {
    const char* program;
    char* const* argv;
    bool null_input;
    int shared_folder;  // -1 for none
    const sigset_t* mask;
    pid_t parent;
    int report;  // where a failure before or at exec goes, as its errno
};

[[noreturn]] void fail_child(const ChildStart& start) {
    const int error = errno;
    (void)!::write(start.report, &error, sizeof error);
    ::_exit(127);
}

[[noreturn]] void start_child(const ChildStart& start) {
    // This process's handlers are no business of the child's (the interrupt cleanup would remove
    // this process's files); every signal still waits, until the mask below.
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction action {};
        if (::sigaction(signal, nullptr, &action) != 0) continue;
        if ((action.sa_flags & SA_SIGINFO) == 0 && (action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN))
            continue;
        action.sa_handler = SIG_DFL;
        action.sa_flags = 0;
        ::sigaction(signal, &action, nullptr);
    }
#ifdef __linux__
    // Ended with this process, however that ends (SIGKILL included), instead of going on alone;
    // a parent that ended before this took hold has left the child to another already.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_child(start);
    if (::getppid() != start.parent) ::_exit(127);
#endif
    if (start.null_input) {
        const int null_device = ::open("/dev/null", O_RDONLY);
        if (null_device < 0 || ::dup2(null_device, STDIN_FILENO) < 0) fail_child(start);
        if (null_device != STDIN_FILENO) ::close(null_device);
    }
    // The folder's descriptor keeps its number and loses close-on-exec, in the child alone.
    if (start.shared_folder >= 0 && ::fcntl(start.shared_folder, F_SETFD, 0) != 0) fail_child(start);
    ::sigprocmask(SIG_SETMASK, start.mask, nullptr);
    ::execvp(start.program, start.argv);
    fail_child(start);
}

// A pipe whose ends are closed on exec.
bool make_report_pipe(int ends[2]) {
#ifdef __APPLE__
    if (::pipe(ends) != 0) return false;
    ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
    return true;
#else
    return ::pipe2(ends, O_CLOEXEC) == 0;
#endif
}

}  // namespace

std::expected<ExitStatus, IoError> run_process(const std::string& program, const std::vector<std::string>& arguments,
                                               ChildInput input, const FolderHandle* shared_folder) {
    std::vector<std::string> owned;
    owned.reserve(arguments.size() + 1);
    owned.push_back(program);
    owned.insert(owned.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(owned.size() + 1);
    for (auto& argument : owned) argv.push_back(argument.data());
    argv.push_back(nullptr);

    // Closed on exec: the child's start is known by the end of it, a failure by its errno.
    int report[2];
    if (!make_report_pipe(report)) return std::unexpected(IoError::from_last_errno());
    // Interrupts wait until the child is registered, so that none finds it started but unknown;
    // the child starts with the signal mask this thread had. Every other signal waits across the
    // fork, so that none runs this process's handlers in the child.
    std::optional<HeldInterrupts> held(std::in_place);
    sigset_t all, before_fork;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before_fork);
    const ChildStart start{program.c_str(),
                           argv.data(),
                           input == ChildInput::NullDevice,
                           shared_folder != nullptr ? shared_folder->descriptor() : -1,
                           &held->previous_mask(),
                           ::getpid(),
                           report[1]};
    const pid_t pid = ::fork();
    if (pid == 0) start_child(start);
    const int fork_error = errno;
    pthread_sigmask(SIG_SETMASK, &before_fork, nullptr);
    ::close(report[1]);
    InterruptCleanup child = pid > 0 ? InterruptCleanup::child(pid) : InterruptCleanup();
    held.reset();
    if (pid < 0) {
        ::close(report[0]);
        return std::unexpected(IoError::from_errno(fork_error));
    }
    int start_error = 0;
    ssize_t got = 0;
    do {
        got = ::read(report[0], &start_error, sizeof start_error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);

    // Its end is awaited without reaping it: until the registration is released the process
    // id stays the child's, never a stranger's that the interrupt handler would end.
    siginfo_t ended{};
    while (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) < 0) {
        if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    }
    child.release();
    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    }
    if (got == static_cast<ssize_t>(sizeof start_error)) return std::unexpected(IoError::from_errno(start_error));
    ExitStatus status;
    if (WIFEXITED(wait_status)) status.code = WEXITSTATUS(wait_status);
    return status;
}

#endif

}  // namespace tessalin::platform
