/*
 * Turns a voice's style into the "(style)" prefix the model reads and puts it in front of the
 * text. prepare_text asks style_text for the voice's style and style_prefix for its normalized
 * form. It keeps the prefix length so the request can tell prefix from text.
 */
#include "lib/style_prefix.hpp"

#include <type_traits>
#include <variant>

#include "text/white_space.hpp"

namespace sonarel {

namespace {

bool is_parenthesis(char c) { return c == '(' || c == ')'; }

}  // namespace

std::optional<std::string_view> style_text(const VoicePrompt& voice) {
    return std::visit(
        [](const auto& v) -> std::optional<std::string_view> {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, VoicePrompt::Designed>) {
                return v.description;
            } else if constexpr (std::is_same_v<V, VoicePrompt::Automatic>) {
                return std::nullopt;
            } else {
                // The two clone kinds both have an optional style, and this branch returns it when
                // present.
                if (!v.style) return std::nullopt;
                return *v.style;
            }
        },
        voice.value);
}

std::optional<std::string> style_prefix(std::string_view style) {
    std::string_view inner = tessalin::trim_unicode_whitespace(style);
    // Only a blank style gives no prefix; "()" survives this check, is stripped to nothing below,
    // and still yields "()".
    if (inner.empty()) return std::nullopt;
    while (!inner.empty() && is_parenthesis(inner.front())) inner.remove_prefix(1);
    while (!inner.empty() && is_parenthesis(inner.back())) inner.remove_suffix(1);
    std::string prefix;
    prefix.reserve(inner.size() + 2);
    prefix += '(';
    prefix += inner;
    prefix += ')';
    return prefix;
}

PreparedText prepare_text(std::string_view text, const VoicePrompt& voice) {
    const std::optional<std::string_view> style = style_text(voice);
    std::optional<std::string> prefix = style ? style_prefix(*style) : std::nullopt;
    if (!prefix) return {std::string(text), 0};
    // Measured before the text is appended, so it counts the prefix alone, e.g. 6 for "(calm)".
    const std::size_t prefix_bytes = prefix->size();
    *prefix += text;
    return {std::move(*prefix), prefix_bytes};
}

}  // namespace sonarel
