#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tessalin {

// One token of an encoding: its vocabulary text and id.
struct Token {
    std::string text;
    std::uint32_t id = 0;
    bool operator==(const Token&) const = default;
};

// Hash for string-keyed maps that are looked up with string views.
struct TransparentStringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

}  // namespace tessalin
