/*
 * Asks the system for paths: an environment variable, the running executable and the working
 * folder. Each gives nullopt when the system cannot provide it. On Windows it also puts the
 * standard streams into binary mode; elsewhere that call does nothing.
 */
#include "platform/paths.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <vector>
#else
#include <unistd.h>

#endif

namespace tessalin::platform {

std::optional<std::filesystem::path> environment_path(const char* name) {
#ifdef _WIN32
    std::wstring wide_name;
    // Each byte becomes the wide character of the same value, so the name is read byte for byte,
    // not decoded.
    for (const char* c = name; *c != '\0'; ++c) wide_name += static_cast<wchar_t>(static_cast<unsigned char>(*c));
    DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
    if (size == 0) {
        // Zero is both "not set" and "set to the empty string".
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::filesystem::path();
    }
    // The first call's size counts the terminating NUL; the second call returns the length without
    // it, and the resize drops it.
    std::wstring value(size, L'\0');
    DWORD written = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
    value.resize(written);
    return std::filesystem::path(value);
#else
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::filesystem::path(value);
#endif
}

std::optional<std::filesystem::path> executable_path() {
#ifdef _WIN32
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return std::nullopt;
        // A length equal to the buffer's size may be a cut-off name, so the buffer doubles and the
        // call repeats.
        if (length < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), length));
        buffer.resize(buffer.size() * 2);
    }
#else
    std::string buffer(256, '\0');
    for (;;) {
        ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0) return std::nullopt;
        // readlink neither terminates nor reports a cut-off result, so only a length below the
        // buffer size proves the whole target was read.
        if (static_cast<std::size_t>(length) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(length));
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
#endif
}

std::optional<std::filesystem::path> current_directory() {
    std::error_code error;
    std::filesystem::path path = std::filesystem::current_path(error);
    if (error) return std::nullopt;
    return path;
}

void set_binary_standard_streams() {
#ifdef _WIN32
    // Binary mode stops the C runtime from translating line endings in the bytes read from stdin
    // and written to stdout.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
}

}  // namespace tessalin::platform
