#include "mcp/display_path.hpp"

#include "json/utf8.hpp"

namespace sonarel::mcp {

namespace {

// Replaces each byte that does not start a well-formed sequence with U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t at = 0;
    while (at < bytes.size()) {
        std::size_t length = tessalin::utf8_sequence_length(bytes, at);
        if (length == 0) {
            text += "\xEF\xBF\xBD";
            ++at;
        } else {
            text.append(bytes.substr(at, length));
            at += length;
        }
    }
    return text;
}

}  // namespace

std::string display_path(const std::filesystem::path& path) {
#ifdef _WIN32
    // Native paths are UTF-16; unpaired surrogates come out of the conversion replaced.
    std::u8string utf8 = path.u8string();
    return lossy_utf8(std::string_view(reinterpret_cast<const char*>(utf8.data()), utf8.size()));
#else
    return lossy_utf8(path.native());
#endif
}

}  // namespace sonarel::mcp
