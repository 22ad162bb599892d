/*
 * Tells which file a path or a standard stream stands for, as a device and file-number pair. On
 * POSIX systems both come from stat or fstat through identity_of. On Windows they come from the
 * volume serial number and file index of an open handle, and only for files on a disk.
 * is_null_device compares against the identity of /dev/null, read once.
 */
#include "platform/file_identity.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tessalin::platform {

#ifdef _WIN32

namespace {

std::optional<FileIdentity> identity_of_handle(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info;
    // A console or a pipe is not FILE_TYPE_DISK, so a standard stream open on one has no identity.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK ||
        !GetFileInformationByHandle(handle, &info))
        return std::nullopt;
    // The index comes in two 32-bit halves: a high half of 1 and a low half of 2 give 0x100000002.
    return FileIdentity{info.dwVolumeSerialNumber,
                        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
    // Opened for no access at all, which any file (a folder too) allows, to be asked who it is.
    HANDLE handle = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    std::optional<FileIdentity> identity = identity_of_handle(handle);
    // The handle is closed once the open has succeeded; the identity is plain numbers that outlive
    // it.
    CloseHandle(handle);
    return identity;
}

std::optional<FileIdentity> standard_stream_identity(StandardStream stream) {
    return identity_of_handle(GetStdHandle(stream == StandardStream::Input ? STD_INPUT_HANDLE : STD_OUTPUT_HANDLE));
}

// NUL is no file on a disk, so no identity ever names it.
bool is_null_device(const FileIdentity&) { return false; }

#else

FileIdentity identity_of(const struct stat& info) {
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return identity_of(info);
}

std::optional<FileIdentity> standard_stream_identity(StandardStream stream) {
    struct stat info {};
    if (::fstat(stream == StandardStream::Input ? STDIN_FILENO : STDOUT_FILENO, &info) != 0) return std::nullopt;
    return identity_of(info);
}

bool is_null_device(const FileIdentity& identity) {
    // Looked up on the first call only; if /dev/null cannot be examined then, no identity ever
    // matches.
    static const std::optional<FileIdentity> null_device = file_identity("/dev/null");
    return null_device && *null_device == identity;
}

#endif

}  // namespace tessalin::platform
