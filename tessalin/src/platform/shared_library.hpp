#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tessalin::platform {

// A shared library opened at run time, closed when the value is destroyed.
class SharedLibrary {
public:
    // Whether closing unmaps the library's code. A library that starts threads of its own or
    // registers exit-time work (a tensor runtime) must stay mapped until the process ends.
    enum class Unloading { OnClose, AtExit };

    // Opens the library at `path`, resolving all its symbols now. The error is the system's
    // one-line reason (missing file, unresolved symbol, ...).
    static std::expected<SharedLibrary, std::string> open(const std::filesystem::path& path,
                                                          Unloading unloading = Unloading::OnClose);

    // The address of the exported symbol `name`, or the reason it is missing.
    std::expected<void*, std::string> symbol(const char* name) const;

    // The file name of a library called `stem` on this system: "lib<stem>.so" or "<stem>.dll".
    static std::string file_name(const std::string& stem);
    // The file name of major version `major` of such a library, as system libraries that keep
    // one interface per major version name it: "lib<stem>.so.<major>" or "<stem>-<major>.dll"
    // (the Vulkan loader: libvulkan.so.1, vulkan-1.dll).
    static std::string versioned_file_name(const std::string& stem, int major);

    SharedLibrary(SharedLibrary&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    SharedLibrary& operator=(SharedLibrary&& other) noexcept;
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;
    ~SharedLibrary();

private:
    explicit SharedLibrary(void* handle) : handle_(handle) {}
    void close();

    void* handle_ = nullptr;
};

}  // namespace tessalin::platform
