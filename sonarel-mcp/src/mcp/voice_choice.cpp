/*
 * Turns a speak request's voice arguments into a voice prompt or an error message. A saved voice
 * name is matched against the loaded voices, and the matched voice's stored kind picks the result.
 * For clone and preset it is a clone of its reference clip, with or without a transcript; for
 * design it is a designed voice. A description argument gives a designed voice directly, and a
 * reference path gives a clone of that file.
 */
#include "mcp/voice_choice.hpp"

#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "error/quoted_literal.hpp"
#include "mcp/file_kind.hpp"
#include "json/utf8.hpp"
#include "mcp/json_member.hpp"
#include "mcp/utf8_path.hpp"

namespace sonarel::mcp {

namespace fs = std::filesystem;

namespace {

// Copies the pointed-to string, so an absent member becomes an empty optional rather than an empty
// string.
std::optional<std::string> optional_string(const std::string* text) {
    if (text == nullptr) return std::nullopt;
    return *text;
}

char fold_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The same length, and equal once the ASCII letters A-Z are folded to a-z; no other
// character is folded.
bool voice_name_matches(std::string_view name, std::string_view requested) {
    // Only single bytes A-Z are folded, so other UTF-8 text must match byte for byte: "Alice"
    // matches "aLICE", but "É" never matches "é".
    if (name.size() != requested.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (fold_ascii(name[i]) != fold_ascii(requested[i])) return false;
    }
    return true;
}

// The stored kind in debug form: None when missing or not a string, else Some("...") with
// grapheme-extending and non-printable characters escaped.
std::string kind_debug_form(const nlohmann::json& meta) {
    const std::string* kind = string_member(meta, "kind");
    if (kind == nullptr) return "None";
    return "Some(" + tessalin::quoted_literal(*kind, tessalin::ExtendingCharacters::Escaped) + ")";
}

std::string available_names(const std::vector<Voice>& voices) {
    // An empty list is named outright, so the message does not end in a bare "Available: ".
    if (voices.empty()) return "none (the library is empty)";
    return fmt::format("{}", fmt::join(saved_voice_names(voices), ", "));
}

// A cloned voice from a stored clip: with its transcript when one was stored.
VoicePrompt stored_clone(const nlohmann::json& meta, const fs::path& clip) {
    std::optional<std::string> style = optional_string(string_member(meta, "style"));
    const std::string* transcript = string_member(meta, "transcript");
    // An empty transcript counts as none and gives the transcript-free clone.
    if (transcript != nullptr && !transcript->empty()) {
        return {VoicePrompt::ClonedWithTranscript{
            .transcript = *transcript, .style = std::move(style), .clip = tessalin::AudioSource::file(clip)}};
    }
    return {VoicePrompt::Cloned{.style = std::move(style), .clip = tessalin::AudioSource::file(clip)}};
}

std::expected<VoicePrompt, std::string> saved_voice(std::string_view requested, const std::vector<Voice>& voices) {
    const Voice* chosen = nullptr;
    for (const Voice& voice : voices) {
        // The first match in list order wins, so a library voice comes ahead of a preset whose
        // name matches the same way.
        if (voice_name_matches(voice.name, requested)) {
            chosen = &voice;
            break;
        }
    }
    if (chosen == nullptr) {
        return std::unexpected(
            fmt::format("no saved voice named '{}'. Available: {}", requested, available_names(voices)));
    }

    const nlohmann::json& meta = chosen->meta;
    const std::string* kind = string_member(meta, "kind");
    // Presets take the clone path, and both kinds need the reference clip found for the voice.
    if (kind != nullptr && (*kind == "clone" || *kind == "preset")) {
        if (!chosen->reference) {
            return std::unexpected(fmt::format("voice '{}' has no stored reference clip", requested));
        }
        return stored_clone(meta, *chosen->reference);
    }
    if (kind != nullptr && *kind == "design") {
        const std::string* description = string_member(meta, "description");
        // A design voice without a string description gets the empty description rather than an
        // error.
        return VoicePrompt{VoicePrompt::Designed{.description = description != nullptr ? *description : std::string()}};
    }
    // A missing kind also lands here and is shown as None.
    return std::unexpected(fmt::format("voice '{}' has unknown kind {}", requested, kind_debug_form(meta)));
}

std::expected<VoicePrompt, std::string> reference_clone(std::string_view reference, const std::string* style) {
    fs::path clip = utf8_path(reference);
    // A missing path and a path that is not a regular file both fail here, before any model is
    // loaded.
    if (!names_regular_file(clip)) {
        return std::unexpected("reference clip not found: " + tessalin::display_path(clip));
    }
    return VoicePrompt{VoicePrompt::Cloned{.style = optional_string(style), .clip = tessalin::AudioSource::file(clip)}};
}

}  // namespace

std::expected<VoicePrompt, std::string> choose_voice(const nlohmann::json& arguments,
                                                     const std::function<std::vector<Voice>()>& voices) {
    // A string voice wins even when the other arguments are present, and only this branch calls
    // voices(), so other requests never read the library.
    if (const std::string* name = string_member(arguments, "voice")) return saved_voice(*name, voices());
    if (const std::string* description = string_member(arguments, "voice_description")) {
        return VoicePrompt{VoicePrompt::Designed{.description = *description}};
    }
    if (const std::string* reference = string_member(arguments, "reference_audio")) {
        return reference_clone(*reference, string_member(arguments, "style"));
    }
    return VoicePrompt{VoicePrompt::Automatic{}};
}

}  // namespace sonarel::mcp
