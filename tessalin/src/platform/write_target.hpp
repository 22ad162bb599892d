#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "error/io_error.hpp"
#include "platform/existing_file.hpp"

namespace tessalin::platform {

// Where a write to a path lands: the name that the chain of symbolic links at the path ends in
// (the path itself when it is no link), and what is there now.
struct WriteTarget {
    std::filesystem::path path;
    // What is there, as the system finds it following the links (those of /proc that stand for
    // an open pipe or terminal included); none when nothing is there (or it cannot be examined).
    std::optional<ExistingFile> existing;
};

// Follows the symbolic links at `path`'s last component, as a writer that replaces the file
// they lead to (leaving the links in place) must, keeping the protections that the system gives
// shared folders, those with the sticky bit that anyone may write (such as /tmp), whatever the
// machine's own setting for them:
// - a link there is followed only when it belongs to this process's user or to the folder's
//   owner, so that no other user of the machine can choose which file is written; every link on
//   the way is judged in its own folder, those that stand for folders of the path included;
// - an existing regular file there is written only when it belongs to this process's user or to
//   the folder's owner, so that nobody else's file (a name chosen in advance, to read what is
//   written) takes the output.
// Either refusal is EACCES, before anything is written or created. A chain of more than 40
// links is ELOOP.
std::expected<WriteTarget, IoError> resolve_write_target(const std::filesystem::path& path);

}  // namespace tessalin::platform
