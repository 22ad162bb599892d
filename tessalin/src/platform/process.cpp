#include "platform/process.hpp"

#ifdef _WIN32
#include <windows.h>

#include <optional>
#include <system_error>
#include <utility>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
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

extern "C" char** environ;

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

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input == ChildInput::NullDevice) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Onto itself: the descriptor keeps its number and loses close-on-exec in the child alone.
    if (shared_folder != nullptr)
        posix_spawn_file_actions_adddup2(&actions, shared_folder->descriptor(), shared_folder->descriptor());
    // Interrupts wait until the child is registered, so that none finds it started but
    // unknown; the child starts with the signal mask this thread had.
    std::optional<HeldInterrupts> held(std::in_place);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigmask(&attributes, &held->previous_mask());
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

    pid_t pid = 0;
    const int error = posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    InterruptCleanup child = error == 0 ? InterruptCleanup::child(pid) : InterruptCleanup();
    held.reset();
    if (error != 0) return std::unexpected(IoError::from_errno(error));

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
    ExitStatus status;
    if (WIFEXITED(wait_status)) status.code = WEXITSTATUS(wait_status);
    return status;
}

#endif

}  // namespace tessalin::platform
