#include "text/white_space.hpp"

#include "text/utf8_char.hpp"

namespace tessalin {

bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    // A forward walk: reading UTF-8 backwards cannot tell a stray continuation byte from the
    // tail of a character without looking ahead again.
    std::size_t first = text.size();
    std::size_t end = 0;
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Char c = utf8_char_at(text, at);
        if (!is_unicode_whitespace(c.value)) {
            if (first == text.size()) first = at;
            end = at + c.length;
        }
        at += c.length;
    }
    if (first == text.size()) return text.substr(text.size());
    return text.substr(first, end - first);
}

bool is_white_space_only(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const Utf8Char c = utf8_char_at(text, at);
        if (!is_unicode_whitespace(c.value)) return false;
        at += c.length;
    }
    return true;
}

}  // namespace tessalin
