#include "platform/process.hpp"

#ifdef _WIN32
#include <windows.h>

#include <system_error>
#include <utility>
#else
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#endif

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

std::expected<ExitStatus, IoError> run_process(const std::string& program, const std::vector<std::string>& arguments) {
    std::wstring command_line;
    append_quoted(command_line, widen(program));
    for (const auto& argument : arguments) append_quoted(command_line, widen(argument));

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &info))
        return std::unexpected(last_error());
    CloseHandle(info.hThread);
    ExitStatus status;
    DWORD code = 0;
    if (WaitForSingleObject(info.hProcess, INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(info.hProcess, &code)) {
        IoError error = last_error();
        CloseHandle(info.hProcess);
        return std::unexpected(std::move(error));
    }
    CloseHandle(info.hProcess);
    status.code = static_cast<int>(code);
    return status;
}

#else

extern "C" char** environ;

std::expected<ExitStatus, IoError> run_process(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> owned;
    owned.reserve(arguments.size() + 1);
    owned.push_back(program);
    owned.insert(owned.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(owned.size() + 1);
    for (auto& argument : owned) argv.push_back(argument.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    int error = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (error != 0) return std::unexpected(IoError::from_errno(error));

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
