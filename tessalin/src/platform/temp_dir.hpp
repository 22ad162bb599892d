#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "error/io_error.hpp"

namespace tessalin::platform {

// The current user's temporary directory as the platform reports it
// (TMPDIR or /tmp on POSIX systems, GetTempPathW on Windows).
std::expected<std::filesystem::path, IoError> user_temp_dir();

// A freshly created directory, private to the current user, whose name is unique to this
// process; it is removed with everything in it when the owner ends.
class TempDirectory {
public:
    // Creates "<parent>/<prefix><random>".
    static std::expected<TempDirectory, IoError> create(const std::filesystem::path& parent, std::string_view prefix);

    TempDirectory(TempDirectory&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    TempDirectory& operator=(TempDirectory&& other) noexcept;
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;
    ~TempDirectory();

    const std::filesystem::path& path() const { return path_; }

private:
    explicit TempDirectory(std::filesystem::path path) : path_(std::move(path)) {}
    void remove() noexcept;

    std::filesystem::path path_;
};

}  // namespace tessalin::platform
