#pragma once

#include <string>
#include <string_view>

namespace tessalin {

// What quoted_literal does with characters that extend the grapheme before them (combining
// marks, variation selectors and the like): leave them as they are, or escape them so a
// stray one cannot merge with the opening quote or hide inside its neighbour.
enum class ExtendingCharacters { Unchanged, Escaped };

// A message as a double-quoted literal: \\ and \" for backslash and quote, \t \r \n \0 for
// those controls, \u{hex} for other non-printable characters (and for bytes that are not
// UTF-8, as \u{fffd}), and for grapheme-extending ones when asked; everything else as it is.
std::string quoted_literal(std::string_view text,
                           ExtendingCharacters extending = ExtendingCharacters::Unchanged);

}  // namespace tessalin
