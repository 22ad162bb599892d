#pragma once

#include <string>
#include <string_view>

namespace tessalin {

// A library error value that a VoxCpmError can wrap and expose as its cause.
class ErrorValue {
public:
    virtual ~ErrorValue() = default;
    // One-line message, as shown to a user.
    virtual std::string message() const = 0;
    // Debug form: the value's type and fields.
    virtual std::string debug() const = 0;
};

// Quotes a text the way debug forms and error texts show it: in double quotes, with
// \" \\ \n \r \t \0 escaped and other control characters as \u{XX}.
std::string debug_quote(std::string_view text);

}  // namespace tessalin
