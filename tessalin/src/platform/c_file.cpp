/*
 * Opens stdio streams by filesystem path and pushes a CFile's stream through to the disk.
 */
#include "platform/c_file.hpp"

#include <cerrno>

#ifdef _WIN32
#include <io.h>

#include <string>
#else
#include <unistd.h>
#endif

namespace tessalin::platform {

std::FILE* open_c_file(const std::filesystem::path& path, const char* mode) {
#ifdef _WIN32
    std::wstring wide_mode(mode, mode + std::char_traits<char>::length(mode));
    return _wfopen(path.c_str(), wide_mode.c_str());
#else
    return std::fopen(path.c_str(), mode);
#endif
}

bool CFile::flush_to_disk() {
    // Cleared so that a null stream returns false with errno 0, not a stale value.
    errno = 0;
    if (file_ == nullptr || std::fflush(file_) != 0) return false;
#ifdef _WIN32
    return _commit(_fileno(file_)) == 0;
#else
    int result = 0;
    do {
        result = ::fsync(::fileno(file_));
    } while (result != 0 && errno == EINTR);
    return result == 0;
#endif
}

}  // namespace tessalin::platform
