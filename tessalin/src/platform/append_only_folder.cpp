#include "platform/append_only_folder.hpp"

#if defined(__linux__)
#include <fcntl.h>
#include <sys/stat.h>
#elif defined(__APPLE__) || defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__)
#include <sys/stat.h>
#endif

namespace tessalin::platform {

bool is_append_only_folder(const std::filesystem::path& folder) {
    const std::filesystem::path name = folder.empty() ? std::filesystem::path(".") : folder;
#if defined(__linux__)
    // statx reports the attribute without opening the folder, so no read permission is needed.
    struct statx info {};
    if (::statx(AT_FDCWD, name.c_str(), AT_STATX_SYNC_AS_STAT, 0, &info) != 0) return false;
    return (info.stx_attributes_mask & STATX_ATTR_APPEND) != 0 && (info.stx_attributes & STATX_ATTR_APPEND) != 0;
#elif defined(__APPLE__) || defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__)
    struct stat info {};
    if (::stat(name.c_str(), &info) != 0) return false;
    return (info.st_flags & (UF_APPEND | SF_APPEND)) != 0;
#else
    (void)name;  // Windows folders have no such attribute
    return false;
#endif
}

}  // namespace tessalin::platform
