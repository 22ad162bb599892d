#pragma once

#include <cstdio>
#include <filesystem>

namespace tessalin::platform {

// Opens a C stdio stream on a filesystem path (wide names on Windows). Returns null on
// failure with errno set, like std::fopen.
std::FILE* open_c_file(const std::filesystem::path& path, const char* mode);

// Owns a C stdio stream and closes it when it ends.
class CFile {
public:
    CFile() = default;
    explicit CFile(std::FILE* file) : file_(file) {}
    CFile(CFile&& other) noexcept : file_(other.file_) { other.file_ = nullptr; }
    CFile& operator=(CFile&& other) noexcept {
        if (this != &other) {
            close();
            file_ = other.file_;
            other.file_ = nullptr;
        }
        return *this;
    }
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;
    ~CFile() { close(); }

    std::FILE* get() const { return file_; }
    explicit operator bool() const { return file_ != nullptr; }
    // Brings the buffered bytes to the file and the file's contents to the disk; returns false
    // when either fails (errno set), as when the disk filled up after the writes were accepted.
    bool flush_to_disk();
    // Closes the stream; returns false when closing reported an error (errno set).
    bool close() {
        if (file_ == nullptr) return true;
        int result = std::fclose(file_);
        file_ = nullptr;
        return result == 0;
    }

private:
    std::FILE* file_ = nullptr;
};

}  // namespace tessalin::platform
