/*
 * Checks UTF-8 and prepares text for messages. utf8_sequence_length is the one decoder: it accepts
 * a lead byte from fixed ranges and the right count of continuation bytes, narrowing the second
 * byte where overlong forms, surrogates or values past U+10FFFF would slip in. is_valid_utf8 walks
 * a text with it and fails at the first zero. lossy_utf8 replaces one byte with U+FFFD and
 * resumes, and display_path feeds a path's UTF-8 form through it.
 */
#include "json/utf8.hpp"

namespace tessalin {

std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
    // Callers must pass at below text.size(); left counts the bytes from at on, so a sequence cut
    // off by the end is rejected.
    const std::size_t left = text.size() - at;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const auto continuation = [&](std::size_t i) { return (byte(i) & 0xC0) == 0x80; };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    // C0 and C1 could only start overlong two-byte forms, so they fall through to 0.
    if (lead >= 0xC2 && lead <= 0xDF) return left >= 2 && continuation(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (left < 3 || !continuation(1) || !continuation(2)) return 0;
        if (lead == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
        if (lead == 0xED && byte(1) >= 0xA0) return 0;  // UTF-16 surrogates
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (left < 4 || !continuation(1) || !continuation(2) || !continuation(3)) return 0;
        if (lead == 0xF0 && byte(1) < 0x90) return 0;   // overlong
        if (lead == 0xF4 && byte(1) >= 0x90) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

bool is_valid_utf8(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size()) {
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            ++at;
            continue;
        }
        const std::size_t n = utf8_sequence_length(text, at);
        if (n == 0) return false;
        at += n;
    }
    return true;
}

std::string lossy_utf8(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = utf8_sequence_length(text, at);
        if (length == 0) {
            // Only one byte is replaced, so the following bytes are judged on their own.
            shown += "\xEF\xBF\xBD";
            ++at;
        } else {
            shown.append(text, at, length);
            at += length;
        }
    }
    return shown;
}

std::string display_path(const std::filesystem::path& path) {
    // On Windows the native form is UTF-16; unpaired surrogates come out of the conversion replaced.
    const std::u8string raw = path.u8string();
    return lossy_utf8(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

}  // namespace tessalin
