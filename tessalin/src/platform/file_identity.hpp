#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace tessalin::platform {

// Which file a name or an open stream stands for, whatever the path spells: the device (volume)
// that holds it and its number there. Two paths, links or descriptors of one file share it.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;

    bool operator==(const FileIdentity&) const = default;
};

#ifndef _WIN32
FileIdentity identity_of(const struct stat& info);
#endif

// The file that the `path` names, its links followed; none where nothing is there or it cannot
// be examined.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// The standard streams of this process.
enum class StandardStream { Input, Output };

// The file a standard stream of this process is open on (a pipe, a terminal, a regular file);
// none where the stream is closed or cannot be examined (on Windows, a console or a pipe).
std::optional<FileIdentity> standard_stream_identity(StandardStream stream);

// Whether `identity` is the null device's, which takes every write and keeps nothing.
bool is_null_device(const FileIdentity& identity);

}  // namespace tessalin::platform
