#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "error/io_error.hpp"
#include "platform/existing_file.hpp"
#include "platform/folder_handle.hpp"

namespace tessalin::platform {

// Where a write to a path lands: the name that the chain of symbolic links at the path ends in
// (the path's own last name when it is no link), in the folder that holds it, and what is there
// now.
struct WriteTarget {
    FolderHandle folder;         // held open: the name is created, replaced or opened from it
    std::filesystem::path name;  // one name; "." where the path names a folder itself
    // What is there (through a link of /proc's that stands for an open file, that file); none
    // when nothing is there.
    std::optional<ExistingFile> existing;
    // The target spelled out from the path given, for messages only: it may be longer than the
    // system takes.
    std::filesystem::path shown;
    // The name is a link of /proc's that stands for an open file (/proc/self/fd/N) whose text no
    // longer leads to it (a file since deleted), or leads to another: the file is opened through
    // the link, as the system opens it, and written where it is; nothing can take its place.
    bool through_proc_link = false;
};

// Follows the symbolic links at `path` as the system resolves them, as a writer that replaces
// the file they lead to (leaving the links in place) must, keeping the protections that the
// system gives shared folders, those with the sticky bit that anyone may write (such as /tmp),
// whatever the machine's own setting for them:
// - a link there is followed only when it belongs to this process's user or to the folder's
//   owner, so that no other user of the machine can choose which file is written; every link on
//   the way is judged in its own folder, those that stand for folders of the path included (one
//   point stricter than the kernel's rule, which lets another user's link to a folder be
//   followed in the middle of a path);
// - an existing regular file there is written only when it belongs to this process's user or to
//   the folder's owner, so that nobody else's file (a name chosen in advance, to read what is
//   written) takes the output.
// Either refusal is EACCES, before anything is written or created. The path is walked one name at
// a time from a handle to each folder on the way (FolderHandle), so no longer path is spelled
// than the one given and no folder can be swapped while it is walked. A name that cannot be
// examined ends the walk with the system's reason, as does a folder on the way that is missing;
// only the last name may be missing (the write creates it). A chain of more than 40 links is
// ELOOP, and a path the system would not take (4096 bytes or more) ENAMETOOLONG. At the last
// name, a link of /proc's that stands for an open file is walked by its text only as long as that
// leads to the very file: where it leads to no file, or to another, the target is the link itself
// (`through_proc_link`), never a file that bears the link's text.
std::expected<WriteTarget, IoError> resolve_write_target(const std::filesystem::path& path);

}  // namespace tessalin::platform
