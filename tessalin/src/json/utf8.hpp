#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tessalin {

// Length of the well-formed UTF-8 sequence that starts at text[at], or 0 when the bytes there
// are not one (overlong forms, surrogates and code points above U+10FFFF are not well-formed).
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

// True when the whole text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// The text with each byte that does not start a well-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// A path as the caller gave it (not made absolute), as UTF-8 text for messages; what cannot
// be shown as text becomes U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace tessalin
