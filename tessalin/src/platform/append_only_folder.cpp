#include "platform/append_only_folder.hpp"

#if defined(__linux__)
#include <fcntl.h>
#include <sys/stat.h>
#elif defined(__APPLE__) || defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__)
#include <sys/stat.h>
#endif

namespace tessalin::platform {

bool is_append_only_folder(const FolderHandle& folder) {
#if defined(__linux__)
    // statx reports the attribute of the folder held open, which needs no read permission on it.
    struct statx info {};
    if (::statx(folder.descriptor(), "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, 0, &info) != 0) return false;
    return (info.stx_attributes_mask & STATX_ATTR_APPEND) != 0 && (info.stx_attributes & STATX_ATTR_APPEND) != 0;
#elif defined(__APPLE__) || defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__)
    struct stat info {};
    if (::fstat(folder.descriptor(), &info) != 0) return false;
    return (info.st_flags & (UF_APPEND | SF_APPEND)) != 0;
#else
    (void)folder;  // Windows folders have no such attribute
    return false;
#endif
}

}  // namespace tessalin::platform
