#include "error/quoted_literal.hpp"

#include <cstdint>
#include <cstdio>

#include <unicode/uchar.h>

namespace tessalin {

namespace {

// Decodes one UTF-8 character at `text[i]`; returns its length, or 0 when the bytes there
// do not form one.
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& out) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        out = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        // The lead byte's marker bits are masked off, and `minimum` is the smallest value this
        // length may encode, so overlong forms are refused below. Example: C0 80 decodes to 0,
        // which is under 0x80, so it yields 0.
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the text counts as invalid instead of being read past the
    // end.
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    // Values above the Unicode range and UTF-16 surrogate halves are not characters, so they are
    // refused as well.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    out = value;
    return length;
}

// Control and format characters, separators other than the space, private-use characters
// and non-characters.
bool is_printable(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    if (c == 0xAD || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F))
        return false;
    // (c & 0xFFFE) == 0xFFFE matches the last two code points of every plane, e.g. U+1FFFE and
    // U+10FFFF.
    if (c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || (c & 0xFFFE) == 0xFFFE) return false;
    // Planes 15 and 16 (U+F0000 upward) are wholly private use, so they are escaped along with the
    // BMP private-use block.
    if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;
    return true;
}

void append_escape(std::string& out, std::uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(value));
    out += buffer;
}

bool is_grapheme_extend(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
}

}  // namespace

std::string quoted_literal(std::string_view text, ExtendingCharacters extending) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const std::size_t length = decode_utf8(text, i, c);
        if (length == 0) {
            append_escape(out, 0xFFFD);
            ++i;
            continue;
        }
        switch (c) {
            case U'\\': out += "\\\\"; break;
            case U'"': out += "\\\""; break;
            case U'\t': out += "\\t"; break;
            case U'\r': out += "\\r"; break;
            case U'\n': out += "\\n"; break;
            case U'\0': out += "\\0"; break;
            default:
                // The grapheme-extend test runs before the printability test, so an extending mark
                // that is printable is still escaped when Escaped is asked for.
                if (extending == ExtendingCharacters::Escaped && is_grapheme_extend(c)) {
                    append_escape(out, static_cast<std::uint32_t>(c));
                } else if (is_printable(c)) {
                    // The original bytes of the validated sequence are copied instead of
                    // re-encoding c, which gives the same bytes.
                    out.append(text.substr(i, length));
                } else {
                    append_escape(out, static_cast<std::uint32_t>(c));
                }
        }
        i += length;
    }
    out += '"';
    return out;
}

}  // namespace tessalin
