#include "platform/write_target.hpp"

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tessalin::platform {

namespace fs = std::filesystem;

namespace {

constexpr int max_links_followed = 40;

fs::path next_in_chain(const fs::path& link, const fs::path& read) {
    return read.is_absolute() ? read : link.parent_path() / read;
}

}  // namespace

#ifdef _WIN32

// Windows has no sticky folders: a folder's access rules decide who may change what is in it.
std::expected<WriteTarget, IoError> resolve_write_target(const fs::path& path) {
    fs::path target = path;
    for (int links = 0;; ++links) {
        std::error_code code;
        if (!fs::is_symlink(target, code)) break;
        if (links == max_links_followed) return std::unexpected(IoError::from_errno(ELOOP));
        const fs::path read = fs::read_symlink(target, code);
        if (code) return std::unexpected(IoError::from_error_code(code));
        target = next_in_chain(target, read);
    }
    return WriteTarget{target, existing_file(path)};
}

#else

namespace {

// Why a name that belongs to `owner` may not be used in its folder: the folder is shared (it
// has the sticky bit and anyone may write it) and the name belongs neither to this process's
// user nor to the folder's owner. A folder that cannot be examined is refused with its error.
std::optional<IoError> refusal_in_shared_folder(const fs::path& name, uid_t owner) {
    if (owner == ::geteuid()) return std::nullopt;
    const fs::path parent = name.parent_path();
    struct stat folder {};
    if (::stat(parent.empty() ? "." : parent.c_str(), &folder) != 0)
        return IoError::from_errno(errno != 0 ? errno : EIO);
    const bool shared = (folder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
    if (!shared || owner == folder.st_uid) return std::nullopt;
    return IoError::from_errno(EACCES);
}

// Pushes the components of `path` (past its root) so that the first comes off the stack first.
void push_components(const fs::path& path, std::vector<fs::path>& stack) {
    const fs::path relative = path.relative_path();
    std::vector<fs::path> components(relative.begin(), relative.end());
    stack.insert(stack.end(), components.rbegin(), components.rend());
}

// Walks `path` as the system resolves it, one component at a time, following every link on
// the way (those that stand for folders included) and judging each in its own folder
// (refusal_in_shared_folder); more than 40 links is ELOOP. Gives the name that the links at
// the last component end in, spelled from `path` as next_in_chain spells it, so that replacing
// that name leaves the links in place. The walk ends where nothing is there (the write creates
// it, or fails itself).
std::expected<fs::path, IoError> walk_to_target(const fs::path& path) {
    std::vector<fs::path> pending;
    push_components(path, pending);
    fs::path resolved = path.root_path();  // free of links; empty: the current folder
    fs::path target = path;
    int links = 0;
    while (!pending.empty()) {
        const fs::path component = std::move(pending.back());
        pending.pop_back();
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            // The parent of a folder reached without links is the one the system goes up to.
            if (resolved.empty() || resolved.filename() == "..") resolved /= "..";
            else if (resolved.has_relative_path()) resolved = resolved.parent_path();
            continue;
        }
        const fs::path name = resolved / component;
        struct stat link {};
        if (::lstat(name.c_str(), &link) != 0) break;
        if (!S_ISLNK(link.st_mode)) {
            resolved = name;
            continue;
        }
        if (++links > max_links_followed) return std::unexpected(IoError::from_errno(ELOOP));
        if (auto refused = refusal_in_shared_folder(name, link.st_uid)) return std::unexpected(std::move(*refused));
        std::error_code code;
        const fs::path read = fs::read_symlink(name, code);
        if (code) return std::unexpected(IoError::from_error_code(code));
        // Nothing follows it: a link at the last component, whose place the links keep.
        if (pending.empty()) target = next_in_chain(target, read);
        push_components(read, pending);
        if (read.is_absolute()) resolved = read.root_path();
    }
    return target;
}

}  // namespace

std::expected<WriteTarget, IoError> resolve_write_target(const fs::path& path) {
    auto target = walk_to_target(path);
    if (!target) return std::unexpected(std::move(target.error()));
    // What is there as the system finds it, links followed: a link of /proc that stands for an
    // open pipe reads as no path ("pipe:[…]"), but the system knows what it leads to.
    WriteTarget found{std::move(*target), existing_file(path)};
    if (found.existing && found.existing->kind == ExistingFile::Kind::Regular) {
        if (auto refused = refusal_in_shared_folder(found.path, static_cast<uid_t>(found.existing->owner)))
            return std::unexpected(std::move(*refused));
    }
    return found;
}

#endif

}  // namespace tessalin::platform
