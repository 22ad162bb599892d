#include "platform/c_file.hpp"

#ifdef _WIN32
#include <string>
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

}  // namespace tessalin::platform
