#include "platform/existing_file.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/regular_file.hpp"

#ifdef _WIN32
#include <io.h>
#endif

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "platform/checked_open.hpp"
#endif

namespace tessalin::platform {

namespace fs = std::filesystem;

#ifdef _WIN32

// Windows has no pipes among file names, no owners to carry over here (a new file takes the
// folder's inherited access rules) and only the read-only attribute among the bits.
std::optional<ExistingFile> existing_file(const fs::path& path) {
    std::error_code code;
    const fs::file_status status = fs::status(path, code);
    if (code || !fs::exists(status)) return std::nullopt;
    ExistingFile file;
    file.kind = fs::is_regular_file(status) ? ExistingFile::Kind::Regular
                : fs::is_directory(status)  ? ExistingFile::Kind::Directory
                                            : ExistingFile::Kind::Device;
    file.permissions = static_cast<unsigned>(status.permissions());
    file.identity = file_identity(path);
    return file;
}

std::optional<IoError> write_refusal(const ExistingFile& file, const FolderHandle&, const fs::path&) {
    if ((file.permissions & static_cast<unsigned>(fs::perms::owner_write)) != 0) return std::nullopt;
    return IoError::from_errno(EACCES);
}

void take_over_identity(std::FILE*, const ExistingFile&) {}

namespace {

// `name` in `folder` opened as a stream of `mode`.
std::expected<CFile, IoError> open_stream_in(const FolderHandle& folder, const fs::path& name, const char* mode) {
    errno = 0;
    CFile file(open_c_file(folder.path() / name, mode));
    if (!file) return std::unexpected(IoError::from_last_errno());
    return file;
}

}  // namespace

std::expected<CFile, IoError> open_device_for_writing(const FolderHandle& folder, const fs::path& name, LinkAtName) {
    return open_stream_in(folder, name, "wb");
}

std::expected<CFile, IoError> create_regular_file(const FolderHandle& folder, const fs::path& name) {
    return open_stream_in(folder, name, "wbx");  // "x": a new file only
}

std::expected<CFile, IoError> open_regular_file_in_place(const FolderHandle& folder, const fs::path& name, LinkAtName) {
    const fs::path path = folder.path() / name;
    std::error_code code;
    const fs::file_status status = fs::symlink_status(path, code);
    if (code) return std::unexpected(IoError::from_error_code(code));
    if (fs::is_symlink(status)) return std::unexpected(IoError::from_errno(ELOOP));
    if (fs::is_directory(status)) return std::unexpected(IoError::from_errno(EISDIR));
    if (!fs::is_regular_file(status)) return std::unexpected(not_a_regular_file());
    errno = 0;
    CFile file(open_c_file(path, "r+b"));  // "r+" creates nothing; emptied below
    if (!file || _chsize_s(_fileno(file.get()), 0) != 0) return std::unexpected(IoError::from_last_errno());
    return file;
}

#else

namespace {

bool is_device(mode_t mode) { return S_ISCHR(mode) || S_ISBLK(mode); }

ExistingFile::Kind kind_of(mode_t mode) {
    if (S_ISREG(mode)) return ExistingFile::Kind::Regular;
    if (S_ISDIR(mode)) return ExistingFile::Kind::Directory;
    if (is_device(mode)) return ExistingFile::Kind::Device;
    return ExistingFile::Kind::Other;
}

std::optional<IoError> device_refusal(mode_t mode) {
    if (is_device(mode)) return std::nullopt;
    return IoError::from_errno(ENXIO);
}

int link_flag(LinkAtName link) { return link == LinkAtName::Refused ? O_NOFOLLOW : 0; }

bool in_process_groups(gid_t group) {
    if (group == ::getegid()) return true;
    const int count = ::getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int filled = ::getgroups(count, groups.data());
    return filled > 0 && std::find(groups.begin(), groups.begin() + filled, group) != groups.begin() + filled;
}

}  // namespace

ExistingFile existing_file_of(const struct stat& info) {
    ExistingFile file;
    file.kind = kind_of(info.st_mode);
    file.permissions = static_cast<unsigned>(info.st_mode & 07777);
    file.owner = static_cast<std::uint32_t>(info.st_uid);
    file.group = static_cast<std::uint32_t>(info.st_gid);
    file.identity = identity_of(info);
    return file;
}

std::optional<IoError> write_refusal(const ExistingFile& file, const FolderHandle& folder, const fs::path& name) {
    // The system's own check knows best (access lists, read-only mounts, immutable files).
    if (::faccessat(folder.descriptor(), name.c_str(), W_OK, AT_EACCESS) != 0)
        return IoError::from_errno(errno != 0 ? errno : EACCES);
    const uid_t user = ::geteuid();
    if (user != 0) return std::nullopt;
    unsigned write_bit = S_IWOTH;
    if (file.owner == user) {
        write_bit = S_IWUSR;
    } else if (in_process_groups(static_cast<gid_t>(file.group))) {
        write_bit = S_IWGRP;
    }
    if ((file.permissions & write_bit) != 0) return std::nullopt;
    return IoError::from_errno(EACCES);
}

void take_over_identity(std::FILE* stream, const ExistingFile& old) {
    const int fd = ::fileno(stream);
    // The owner first: changing it clears set-id bits that the mode below puts back.
    if (::fchown(fd, static_cast<uid_t>(old.owner), static_cast<gid_t>(old.group)) != 0 &&
        ::fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(old.group)) != 0) {
        // Neither may be set by this process: the replacement stays its own.
    }
    if (::fchmod(fd, static_cast<mode_t>(old.permissions)) != 0) {
        // Only the owner may change the bits, and the process owns the file it just made.
    }
}

std::expected<CFile, IoError> open_device_for_writing(const FolderHandle& folder, const fs::path& name,
                                                      LinkAtName link) {
    // No O_CREAT or O_TRUNC, which mean nothing to a device; nothing waits for a terminal line.
    return open_checked(folder.descriptor(), name, O_WRONLY | link_flag(link), device_refusal, "wb");
}

std::expected<CFile, IoError> create_regular_file(const FolderHandle& folder, const fs::path& name) {
    // O_EXCL: only a name that nothing holds, so neither a link nor a pipe put there meanwhile.
    const int fd =
        ::openat(folder.descriptor(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(IoError::from_last_errno());
    std::FILE* stream = ::fdopen(fd, "wb");
    if (stream == nullptr) {
        const IoError error = IoError::from_last_errno();
        ::unlinkat(folder.descriptor(), name.c_str(), 0);  // what it made goes with the failure
        ::close(fd);
        return std::unexpected(error);
    }
    return CFile(stream);
}

std::expected<CFile, IoError> open_regular_file_in_place(const FolderHandle& folder, const fs::path& name,
                                                         LinkAtName link) {
    // No O_TRUNC: a pipe or device swapped in would be opened first and only then refused.
    auto file = open_checked(folder.descriptor(), name, O_WRONLY | link_flag(link), only_regular_files, "wb");
    if (!file) return file;
    if (::ftruncate(::fileno(file->get()), 0) != 0) return std::unexpected(IoError::from_last_errno());
    return file;
}

#endif

}  // namespace tessalin::platform
