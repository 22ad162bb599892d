#include "platform/write_target.hpp"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/descriptor.hpp"
#endif
#if defined(__linux__)
#include <sys/vfs.h>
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
    const fs::path folder = target.parent_path();
    return WriteTarget{FolderHandle(folder.empty() ? fs::path(".") : folder), target.filename(), existing_file(path),
                       target};
}

#else

namespace {

// One name in a folder as it is now: what it is, and (where the system can open a name without
// reading it) a descriptor of that very entry, so that the folder it is, or the link it holds,
// is the one examined.
struct Entry {
    struct stat info {};
    Descriptor opened{-1};
};

std::expected<Entry, IoError> examine(const FolderHandle& folder, const std::string& name) {
    Entry entry;
#ifdef O_PATH
    entry.opened.reset(::openat(folder.descriptor(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (entry.opened.get() < 0 || ::fstat(entry.opened.get(), &entry.info) != 0)
        return std::unexpected(IoError::from_last_errno());
#else
    if (::fstatat(folder.descriptor(), name.c_str(), &entry.info, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(IoError::from_last_errno());
#endif
    return std::expected<Entry, IoError>(std::move(entry));
}

// The folder that `entry`, named `name` in `folder`, is.
std::expected<FolderHandle, IoError> enter(const FolderHandle& folder, const std::string& name, Entry& entry) {
    if (!S_ISDIR(entry.info.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR));
#ifdef O_PATH
    (void)folder, (void)name;
    return FolderHandle(entry.opened.release());
#else
#ifdef O_SEARCH
    constexpr int flags = O_SEARCH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif
    const int fd = ::openat(folder.descriptor(), name.c_str(), flags);
    if (fd < 0) return std::unexpected(IoError::from_last_errno());
    return FolderHandle(fd);
#endif
}

// The text of the link `entry`, named `name` in `folder`.
std::expected<std::string, IoError> link_text(const FolderHandle& folder, const std::string& name, const Entry& entry) {
    char text[PATH_MAX];
#ifdef O_PATH
    (void)folder, (void)name;
    const ssize_t length = ::readlinkat(entry.opened.get(), "", text, sizeof text);
#else
    (void)entry;
    const ssize_t length = ::readlinkat(folder.descriptor(), name.c_str(), text, sizeof text);
#endif
    if (length < 0) return std::unexpected(IoError::from_last_errno());
    if (static_cast<std::size_t>(length) >= sizeof text) return std::unexpected(IoError::from_errno(ENAMETOOLONG));
    return std::string(text, static_cast<std::size_t>(length));
}

// Why a name that belongs to `owner` may not be used in `folder`: the folder is shared (it has
// the sticky bit and anyone may write it) and the name belongs neither to this process's user
// nor to the folder's owner. A folder that cannot be examined is refused with its error.
std::optional<IoError> refusal_in_shared_folder(const FolderHandle& folder, uid_t owner) {
    if (owner == ::geteuid()) return std::nullopt;
    struct stat info {};
    if (::fstat(folder.descriptor(), &info) != 0) return IoError::from_last_errno();
    const bool shared = (info.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
    if (!shared || owner == info.st_uid) return std::nullopt;
    return IoError::from_errno(EACCES);
}

// A link of /proc's at the end of a path, with what the system finds through it: for the links
// that stand for an open file (/proc/self/fd/N, /proc/self/cwd) that is the file itself, which
// the link's text may no longer lead to (a file since deleted reads "…/gone.wav (deleted)", a
// pipe "pipe:[…]").
struct ProcLink {
    FolderHandle folder;
    std::string name;
    struct stat found {};
    fs::path shown;
};

// The link `name` in `folder`, spelled `shown`, when it is one of /proc's and the system finds
// something through it; none for any other link.
std::optional<ProcLink> proc_link(const FolderHandle& folder, const std::string& name, const fs::path& shown) {
#if defined(__linux__)
    constexpr long proc_file_system = 0x9fa0;  // PROC_SUPER_MAGIC
    struct statfs system {};
    if (::fstatfs(folder.descriptor(), &system) != 0 || system.f_type != proc_file_system) return std::nullopt;
    const Descriptor opened(::openat(folder.descriptor(), name.c_str(), O_PATH | O_CLOEXEC));
    ProcLink link{FolderHandle(), name, {}, shown};
    if (opened.get() < 0 || ::fstat(opened.get(), &link.found) != 0) return std::nullopt;
    auto own = folder.duplicate();
    if (!own) return std::nullopt;
    link.folder = std::move(*own);
    return link;
#else
    (void)folder, (void)name, (void)shown;
    return std::nullopt;
#endif
}

bool stands_for(const ProcLink& link, const struct stat& info) {
    return info.st_dev == link.found.st_dev && info.st_ino == link.found.st_ino;
}

// The file the link stands for, reached through the link itself, as the system's own open
// reaches it: written where it is.
WriteTarget through(ProcLink link) {
    return WriteTarget{std::move(link.folder), link.name, existing_file_of(link.found), std::move(link.shown),
                       /*through_proc_link=*/true};
}

// Pushes the names of `path` (past its root) so that the first comes off the stack first.
void push_names(const fs::path& path, std::vector<std::string>& stack) {
    const fs::path relative = path.relative_path();
    std::vector<std::string> names;
    for (const fs::path& name : relative) names.push_back(name.native());
    stack.insert(stack.end(), names.rbegin(), names.rend());
}

// The walk of resolve_write_target, which keeps the first link of /proc's met at the last name in
// `proc_link_at_end`.
std::expected<WriteTarget, IoError> walk(const fs::path& path, std::optional<ProcLink>& proc_link_at_end) {
    if (path.native().size() >= PATH_MAX) return std::unexpected(IoError::from_errno(ENAMETOOLONG));
    if (path.empty()) return std::unexpected(IoError::from_errno(ENOENT));
    auto start = path.has_root_directory() ? FolderHandle::root() : FolderHandle::current();
    if (!start) return std::unexpected(std::move(start.error()));
    FolderHandle folder = std::move(*start);
    std::vector<std::string> pending;
    push_names(path, pending);
    fs::path shown = path;
    int links = 0;
    // Runs of names before the last are handed to the system in one go, as long as no link is on
    // their way; a run that meets one is tried again at half its length, down to the names one by
    // one, until the link is reached and judged.
    bool runs_work = true;
    std::size_t run_limit = SIZE_MAX;
    while (!pending.empty()) {
        if (runs_work && run_limit > 1 && pending.size() > 2) {
            std::string run;
            std::size_t taken = 0;
            for (std::size_t i = pending.size() - 1; i > 0 && taken < run_limit; --i, ++taken) {
                if (run.size() + 1 + pending[i].size() >= PATH_MAX) break;
                if (!run.empty()) run += '/';
                run += pending[i];
            }
            if (taken > 1) {
                auto along = folder.folder_along(run);
                if (along) {
                    pending.resize(pending.size() - taken);
                    folder = std::move(*along);
                    continue;
                }
                runs_work = along.error().os_error() != ENOSYS;
                run_limit = taken / 2;
                continue;
            }
        }
        const std::string name = std::move(pending.back());
        pending.pop_back();
        const bool last = pending.empty();
        if (name.empty() || name == "." || name == "..") {
            // The parent of the folder reached is the one the system goes up to, wherever the
            // links that led there were.
            if (name == "..") {
                auto up = folder.parent();
                if (!up) return std::unexpected(std::move(up.error()));
                folder = std::move(*up);
            }
            continue;
        }
        auto entry = examine(folder, name);
        if (!entry) {
            // Only the last name may be missing: the write creates it.
            if (last && entry.error().os_error() == ENOENT) {
                if (proc_link_at_end) return through(std::move(*proc_link_at_end));
                return WriteTarget{std::move(folder), name, std::nullopt, std::move(shown)};
            }
            return std::unexpected(std::move(entry.error()));
        }
        if (S_ISLNK(entry->info.st_mode)) {
            if (++links > max_links_followed) return std::unexpected(IoError::from_errno(ELOOP));
            if (auto refused = refusal_in_shared_folder(folder, entry->info.st_uid))
                return std::unexpected(std::move(*refused));
            auto text = link_text(folder, name, *entry);
            if (!text) return std::unexpected(std::move(text.error()));
            const fs::path read(*text);
            if (last) {
                // Nothing follows it: a link at the last name, whose place the links keep.
                if (!proc_link_at_end) proc_link_at_end = proc_link(folder, name, shown);
                shown = next_in_chain(shown, read);
            }
            push_names(read, pending);
            run_limit = SIZE_MAX;
            if (read.has_root_directory()) {
                auto root = FolderHandle::root();
                if (!root) return std::unexpected(std::move(root.error()));
                folder = std::move(*root);
            }
            continue;
        }
        if (!last) {
            auto inner = enter(folder, name, *entry);
            if (!inner) return std::unexpected(std::move(inner.error()));
            folder = std::move(*inner);
            continue;
        }
        if (proc_link_at_end && !stands_for(*proc_link_at_end, entry->info))
            return through(std::move(*proc_link_at_end));
        const ExistingFile existing = existing_file_of(entry->info);
        if (existing.kind == ExistingFile::Kind::Regular) {
            if (auto refused = refusal_in_shared_folder(folder, static_cast<uid_t>(existing.owner)))
                return std::unexpected(std::move(*refused));
        }
        return WriteTarget{std::move(folder), name, existing, std::move(shown)};
    }
    // The path ends on a folder ("/", "dir/", "dir/..", a link to one of them): it names that
    // folder.
    struct stat info {};
    if (::fstat(folder.descriptor(), &info) != 0) return std::unexpected(IoError::from_last_errno());
    if (proc_link_at_end && !stands_for(*proc_link_at_end, info)) return through(std::move(*proc_link_at_end));
    return WriteTarget{std::move(folder), ".", existing_file_of(info), std::move(shown)};
}

}  // namespace

std::expected<WriteTarget, IoError> resolve_write_target(const fs::path& path) {
    std::optional<ProcLink> proc_link_at_end;
    auto target = walk(path, proc_link_at_end);
    // The text of a link of /proc's at the end leads to no file now, or (above) to another file
    // than the one the link stands for: the system's own open goes through the link, and so does
    // the write. Any other failure of the walk stays a refusal with its reason.
    const bool leads_nowhere = !target && (target.error().os_error() == ENOENT || target.error().os_error() == ENOTDIR);
    if (proc_link_at_end && leads_nowhere) return through(std::move(*proc_link_at_end));
    return target;
}

#endif

}  // namespace tessalin::platform
