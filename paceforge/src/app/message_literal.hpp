#pragma once

#include <string>
#include <string_view>

namespace paceforge {

// A message as a double-quoted literal: \\ and \" for backslash and quote, \t \r \n \0 for
// those controls, \u{hex} for other non-printable characters (and for bytes that are not
// UTF-8); everything else as it is.
std::string quoted_literal(std::string_view text);

}  // namespace paceforge
