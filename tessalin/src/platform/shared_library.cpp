/*
 * Wraps run-time loading of shared libraries: open loads a file with dlopen or LoadLibraryExW and
 * hands its handle to a move-only value, symbol looks up exported addresses through that handle,
 * and close, called by the destructor and by move assignment, releases it once. Failures come back
 * as text from last_error_text, which reads dlerror or GetLastError and so has to run right after
 * the failing call.
 */
#include "platform/shared_library.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace tessalin::platform {

namespace {

#ifdef _WIN32
std::string last_error_text() {
    const DWORD code = GetLastError();
    char* text = nullptr;
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                            FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    // When the system has no text for the code, the number stands in, e.g. "error 126"; the line
    // break FormatMessageA appends is trimmed below.
    std::string message = length > 0 ? std::string(text, length) : "error " + std::to_string(code);
    if (text != nullptr) LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    return message;
}
#else
std::string last_error_text() {
    const char* text = dlerror();
    return text != nullptr ? text : "unknown failure";
}
#endif

}  // namespace

std::expected<SharedLibrary, std::string> SharedLibrary::open(const std::filesystem::path& path, Unloading unloading) {
#ifdef _WIN32
    void* handle = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (handle != nullptr && unloading == Unloading::AtExit) {
        HMODULE pinned = nullptr;
        // Pinning keeps the module loaded until the process ends, so the FreeLibrary in close only
        // drops this handle's count.
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, path.c_str(), &pinned);
    }
#else
    // RTLD_NODELETE has dlclose leave the library mapped; RTLD_NOW makes an unresolved symbol fail
    // here rather than at its first call.
    const int flags = RTLD_NOW | RTLD_LOCAL | (unloading == Unloading::AtExit ? RTLD_NODELETE : 0);
    void* handle = dlopen(path.c_str(), flags);
#endif
    if (handle == nullptr) return std::unexpected(last_error_text());
    return SharedLibrary(handle);
}

std::expected<void*, std::string> SharedLibrary::symbol(const char* name) const {
#ifdef _WIN32
    void* address = reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
#else
    // Clears any earlier error, so that a null result is reported with this lookup's own reason.
    dlerror();
    void* address = dlsym(handle_, name);
#endif
    if (address == nullptr) return std::unexpected(last_error_text());
    return address;
}

std::string SharedLibrary::file_name(const std::string& stem) {
#ifdef _WIN32
    return stem + ".dll";
#else
    return "lib" + stem + ".so";
#endif
}

std::string SharedLibrary::versioned_file_name(const std::string& stem, int major) {
#ifdef _WIN32
    return stem + "-" + std::to_string(major) + ".dll";
#else
    return "lib" + stem + ".so." + std::to_string(major);
#endif
}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

SharedLibrary::~SharedLibrary() { close(); }

void SharedLibrary::close() {
    if (handle_ == nullptr) return;
#ifdef _WIN32
    FreeLibrary(static_cast<HMODULE>(handle_));
#else
    dlclose(handle_);
#endif
    handle_ = nullptr;
}

}  // namespace tessalin::platform
