#include "app/ffmpeg_command.hpp"

#include <cctype>
#include <cstring>

namespace paceforge {

std::string ffmpeg_path_argument(const std::string& path) {
    if (path.empty()) return path;
    // ffmpeg takes the longest leading run of URL-scheme characters, when a ':' follows it,
    // as the name of a protocol.
    static constexpr char kSchemeCharacters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";
    const std::size_t scheme = std::strspn(path.c_str(), kSchemeCharacters);
    bool looks_like_url = scheme < path.size() && path[scheme] == ':';
#ifdef _WIN32
    // "C:..." is a drive, which ffmpeg reads as a file on Windows.
    if (looks_like_url && scheme == 1 && std::isalpha(static_cast<unsigned char>(path[0]))) looks_like_url = false;
#endif
    if (path.front() == '-' || looks_like_url) return "./" + path;
    return path;
}

std::vector<std::string> ffmpeg_arguments(const std::string& wav, const std::string& output) {
    return {"-y", "-loglevel", "error", "-i", ffmpeg_path_argument(wav), "-sample_fmt", "s16",
            "-compression_level", "8", ffmpeg_path_argument(output)};
}

std::filesystem::path ffmpeg_name_suffix(const std::string& path) {
    const std::filesystem::path::string_type name = std::filesystem::path(path).filename().native();
    const std::size_t dot = name.rfind('.');
    if (dot == std::filesystem::path::string_type::npos) return {};
    return std::filesystem::path(name.substr(dot));
}

}  // namespace paceforge
