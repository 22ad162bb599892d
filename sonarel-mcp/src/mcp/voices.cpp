/*
 * Gathers the voices that speak accepts by name. First comes one voice per voice-library folder
 * whose voice.json parses, then one per qualifying element of presets.json beside the executable.
 * A source whose location is unknown or unreadable is skipped without a message, so loading never
 * fails. Library voices keep their parsed record as meta, while presets get a built record of kind
 * preset.
 */
#include "mcp/voices.hpp"

#include <system_error>
#include <utility>

#include "json/json_value.hpp"
#include "mcp/file_kind.hpp"
#include "mcp/utf8_path.hpp"
#include "platform/mapped_file.hpp"
#include "platform/paths.hpp"

namespace sonarel::mcp {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view application_folder = "com.brackwen.sonarel";

// The parsed file, or none when it is not a regular file, cannot be read or is no JSON text.
std::optional<nlohmann::json> read_json_file(const fs::path& path) {
    auto bytes = tessalin::platform::read_whole_file(path);
    // A read failure and a parse failure give the same empty result, so callers cannot tell them
    // apart.
    if (!bytes) return std::nullopt;
    auto value = tessalin::parse_json_value(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!value) return std::nullopt;
    return std::move(*value);
}

std::string entry_name(const fs::directory_entry& entry) {
#ifdef _WIN32
    // Windows names are wide, so the name is taken as UTF-8 bytes to compare like the JSON strings
    // elsewhere.
    std::u8string name = entry.path().filename().u8string();
    return std::string(name.begin(), name.end());
#else
    return entry.path().filename().native();
#endif
}

// Visits the entries of `folder` in listing order; stops at the first listing error.
// Returns false when the folder cannot be listed at all.
template <class Visit>
bool for_each_entry(const fs::path& folder, Visit&& visit) {
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    // An unlistable folder returns false before any visit; the callers here ignore that result.
    if (error) return false;
    for (fs::directory_iterator end; entries != end; entries.increment(error)) {
        // An error while advancing ends the walk, keeps what was already visited and still returns
        // true.
        if (error) break;
        if (!visit(*entries)) break;
    }
    return true;
}

std::optional<fs::path> find_reference_clip(const fs::path& voice_folder) {
    std::optional<fs::path> reference;
    for_each_entry(voice_folder, [&](const fs::directory_entry& entry) {
        // Stems compare exactly, so reference.wav and reference.mp3 both qualify and listing order
        // decides between them, while Reference.wav never does.
        if (file_stem(entry_name(entry)) != "reference") return true;
        reference = voice_folder / entry.path().filename();
        return false;
    });
    return reference;
}

void append_library_voices(const fs::path& app_data, std::vector<Voice>& voices) {
    for_each_entry(voice_library_folder(app_data), [&](const fs::directory_entry& entry) {
        const fs::path& folder = entry.path();
        std::optional<nlohmann::json> meta = read_json_file(folder / "voice.json");
        // A folder without a readable, parseable voice.json is skipped, but a record that parses
        // without being an object still yields a voice with an empty name.
        if (!meta) return true;
        Voice voice;
        if (meta->is_object()) {
            if (auto name = meta->find("name"); name != meta->end() && name->is_string()) {
                voice.name = name->get<std::string>();
            }
        }
        voice.meta = std::move(*meta);
        voice.reference = find_reference_clip(folder);
        voices.push_back(std::move(voice));
        return true;
    });
}

void append_presets(const fs::path& executable, std::vector<Voice>& voices) {
    // A bare file name has no folder in which to look for presets.
    if (!executable.has_parent_path()) return;
    fs::path presets_folder = executable.parent_path() / "presets";
    std::optional<nlohmann::json> presets = read_json_file(presets_folder / "presets.json");
    if (!presets || !presets->is_array()) return;
    for (const nlohmann::json& element : *presets) {
        if (std::optional<Voice> voice = preset_entries(element, presets_folder)) voices.push_back(std::move(*voice));
    }
}

std::string string_or(const nlohmann::json& object, std::string_view key, std::string_view fallback) {
    auto found = object.find(key);
    if (found != object.end() && found->is_string()) return found->get<std::string>();
    return std::string(fallback);
}

}  // namespace

VoiceSources voice_sources_from_environment() {
    return VoiceSources{
        .app_data = tessalin::platform::environment_path("APPDATA"),
        .executable = tessalin::platform::executable_path(),
    };
}

fs::path voice_library_folder(const fs::path& app_data) {
    return app_data / application_folder / "voices";
}

std::vector<Voice> load_voices(const VoiceSources& sources) {
    std::vector<Voice> voices;
    if (sources.app_data) append_library_voices(*sources.app_data, voices);
    if (sources.executable) append_presets(*sources.executable, voices);
    return voices;
}

std::vector<Voice> load_voices() {
    return load_voices(voice_sources_from_environment());
}

std::optional<Voice> preset_entries(const nlohmann::json& element, const fs::path& presets_folder) {
    if (!element.is_object()) return std::nullopt;
    auto name = element.find("name");
    if (name == element.end() || !name->is_string()) return std::nullopt;
    auto file = element.find("file");
    if (file == element.end() || !file->is_string()) return std::nullopt;
    // An absolute file value replaces the presets folder, as std::filesystem path joining does.
    fs::path clip = presets_folder / utf8_path(file->get_ref<const std::string&>());
    if (!names_regular_file(clip)) return std::nullopt;

    nlohmann::json meta = nlohmann::json::object();
    meta["kind"] = "preset";
    // Accent and gender are joined around a fixed separator, each shown as "?" when absent or not
    // a string: accent "British" with no gender gives "British", the separator, then "?".
    meta["description"] = string_or(element, "accent", "?") + " \xC2\xB7 " + string_or(element, "gender", "?");
    // A missing transcript becomes empty, which the voice choice treats as having none.
    meta["transcript"] = string_or(element, "transcript", "");
    return Voice{.name = name->get<std::string>(), .meta = std::move(meta), .reference = std::move(clip)};
}

std::vector<std::string_view> saved_voice_names(const std::vector<Voice>& voices) {
    std::vector<std::string_view> names;
    names.reserve(voices.size());
    for (const Voice& voice : voices) names.push_back(voice.name);
    return names;
}

std::string_view file_stem(std::string_view entry_name) {
    std::size_t last_dot = entry_name.rfind('.');
    // A leading dot is not an extension: ".reference" keeps its whole name, "reference.wav" gives
    // "reference" and "a.b.wav" gives "a.b".
    if (last_dot == std::string_view::npos || last_dot == 0) return entry_name;
    return entry_name.substr(0, last_dot);
}

}  // namespace sonarel::mcp
