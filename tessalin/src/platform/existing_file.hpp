#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>

#include "error/io_error.hpp"
#include "platform/c_file.hpp"
#include "platform/file_identity.hpp"
#include "platform/folder_handle.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace tessalin::platform {

// What a writer finds at the path it is about to write (links followed).
struct ExistingFile {
    enum class Kind {
        Regular,
        Directory,
        Device,  // a character or block device, written in place
        Other,   // a pipe or socket
    };
    Kind kind = Kind::Regular;
    unsigned permissions = 0;  // the permission bits (07777 on POSIX systems)
    std::uint32_t owner = 0;   // user and group ids; 0 where the system has none
    std::uint32_t group = 0;
    std::optional<FileIdentity> identity;  // none where the system cannot tell
};

#ifdef _WIN32
// The file at `path`, or none when nothing is there or it cannot be examined (the write that
// follows then reports why).
std::optional<ExistingFile> existing_file(const std::filesystem::path& path);
#else
// What the system's description of a file (stat) says a writer finds.
ExistingFile existing_file_of(const struct stat& info);
#endif

// Why the process's effective user may not write `file`, found as `name` in `folder`, as the
// system's own access check gives it: EACCES, EROFS on a read-only mount, EPERM for an immutable
// file, and so on; none when it may. A privileged user passes every permission check of the
// system, so for it the file's own bits decide as well, as they would for anyone else: a read-only
// file, or another user's file that grants writing to no one else, is refused with EACCES.
std::optional<IoError> write_refusal(const ExistingFile& file, const FolderHandle& folder,
                                     const std::filesystem::path& name);

// Gives the newly created file open as `stream` the permission bits of `old` and, where the
// process may set them, its owner and group, so that a replacement looks like what it
// replaces. Failures leave the new file as it was created.
void take_over_identity(std::FILE* stream, const ExistingFile& old);

// What an open in place does with a symbolic link at the name: refuses it (ELOOP), or follows
// it, for a link of /proc's that stands for an open file (WriteTarget::through_proc_link).
enum class LinkAtName { Refused, Followed };

// Opens the regular file `name` in `folder` for writing in place, emptied, without creating
// anything and without waiting on it: for a file that may be written where its folder takes no
// new file. It is emptied only once it is known to be a regular file. A folder is refused with
// EISDIR, a symbolic link (unless followed) with ELOOP, anything else as not a regular file
// (regular_file.hpp).
std::expected<CFile, IoError> open_regular_file_in_place(const FolderHandle& folder, const std::filesystem::path& name,
                                                         LinkAtName link = LinkAtName::Refused);

// Creates a new regular file `name` in `folder` for writing, with the permission bits a new file
// gets, following no link and taking nothing that is there already (EEXIST): a replacement's own
// name, or a new name in a folder where no file can be made beside it to take its place.
std::expected<CFile, IoError> create_regular_file(const FolderHandle& folder, const std::filesystem::path& name);

// Opens the device `name` in `folder` for writing in place, without creating or truncating
// anything and without waiting on it. A name that is no longer a device once opened (a pipe
// swapped in) is refused with ENXIO, the error a pipe without a reader gives as well.
std::expected<CFile, IoError> open_device_for_writing(const FolderHandle& folder, const std::filesystem::path& name,
                                                      LinkAtName link = LinkAtName::Refused);

}  // namespace tessalin::platform
