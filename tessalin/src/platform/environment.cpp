/*
 * Reads one environment variable as UTF-8 text, or none when it is unset or not Unicode. On
 * Windows the ASCII name is widened, and the UTF-16 value from _wgetenv is re-encoded here.
 * Elsewhere the bytes from getenv are kept only when they pass is_valid_utf8. process_environment
 * wraps the same read as an EnvironmentLookup, so each call reads the variable afresh.
 */
#include "platform/environment.hpp"

#include <cstdlib>

#include "json/utf8.hpp"

#ifdef _WIN32
#include <cwchar>
#endif

namespace tessalin::platform {

namespace {

#ifdef _WIN32
// UTF-16 as UTF-8; none when it holds an unpaired surrogate (not Unicode text).
std::optional<std::string> utf8_from_wide(const wchar_t* wide) {
    std::string text;
    for (const wchar_t* p = wide; *p != L'\0'; ++p) {
        char32_t c = static_cast<char16_t>(*p);
        if (c >= 0xD800 && c <= 0xDBFF) {
            // A high surrogate at the end of the string meets the terminating NUL here, which is
            // below 0xDC00, so the text is refused without reading past its end.
            const char32_t low = static_cast<char16_t>(p[1]);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            // For example 0xD83D then 0xDE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            ++p;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return std::nullopt;
        }
        // Takes one to four bytes by the size of the code point: 0xE9 gives 0xC3 0xA9.
        if (c < 0x80) {
            text += static_cast<char>(c);
        } else if (c < 0x800) {
            text += static_cast<char>(0xC0 | (c >> 6));
            text += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            text += static_cast<char>(0xE0 | (c >> 12));
            text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            text += static_cast<char>(0xF0 | (c >> 18));
            text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return text;
}
#endif

}  // namespace

std::optional<std::string> environment_text(const char* name) {
#ifdef _WIN32
    // Variable names are ASCII.
    std::wstring wide_name;
    for (const char* c = name; *c != '\0'; ++c) wide_name += static_cast<wchar_t>(static_cast<unsigned char>(*c));
    const wchar_t* value = _wgetenv(wide_name.c_str());
    if (value == nullptr) return std::nullopt;
    return utf8_from_wide(value);
#else
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    std::string text(value);
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
#endif
}

EnvironmentLookup process_environment() {
    return [](const char* name) { return environment_text(name); };
}

}  // namespace tessalin::platform
