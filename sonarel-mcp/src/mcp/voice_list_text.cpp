/*
 * Formats the list_voices answer from the loaded voices, reading each voice's kind and description
 * from its meta record, with fallbacks.
 */
#include "mcp/voice_list_text.hpp"

#include <fmt/format.h>

#include "mcp/json_member.hpp"

namespace sonarel::mcp {

namespace {

std::string_view kind_shown(const nlohmann::json& meta) {
    const std::string* kind = string_member(meta, "kind");
    // The view points into meta, which the caller's vector keeps alive while the text is
    // formatted.
    return kind != nullptr ? std::string_view(*kind) : std::string_view("?");
}

std::string_view description_shown(const nlohmann::json& meta) {
    if (const std::string* description = string_member(meta, "description")) return *description;
    // A voice without a description still shows its style.
    if (const std::string* style = string_member(meta, "style")) return *style;
    return {};
}

}  // namespace

std::string voice_list_text(const std::vector<Voice>& voices) {
    if (voices.empty()) return std::string(empty_voice_library_text);
    std::string text = "Available voices ('preset' = built-in starter voice):\n";
    for (const Voice& voice : voices) {
        fmt::format_to(std::back_inserter(text), "- {} ({}) {}\n", voice.name, kind_shown(voice.meta),
                       description_shown(voice.meta));
    }
    return text;
}

}  // namespace sonarel::mcp
