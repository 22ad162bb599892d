#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace sonarel::mcp {

// One voice that speak accepts by name: a voice of the desktop application's library or a
// preset starter voice.
struct Voice {
    std::string name;                                // may be empty; not unique
    nlohmann::json meta;                             // voice.json as parsed, or a preset's made-up record
    std::optional<std::filesystem::path> reference{};  // the voice's clip, when it has one
};

// Where the voices are looked for. Either place may be unknown.
struct VoiceSources {
    std::optional<std::filesystem::path> app_data{};    // the roaming application-data folder (APPDATA)
    std::optional<std::filesystem::path> executable{};  // the running executable; presets lie beside it
};

// The sources of this process: APPDATA and the running executable's path.
VoiceSources voice_sources_from_environment();

// The library folder below the application-data folder: <app_data>/com.brackwen.sonarel/voices.
std::filesystem::path voice_library_folder(const std::filesystem::path& app_data);

// Library voices (in folder listing order) then presets (in presets.json order). Never
// fails: whatever is missing, unreadable or malformed is left out without a message.
std::vector<Voice> load_voices(const VoiceSources& sources);
std::vector<Voice> load_voices();

// One presets.json element as a voice, or none when it does not qualify (not an object, no
// string `name` or `file`, or a clip that is not a regular file).
std::optional<Voice> preset_entries(const nlohmann::json& element, const std::filesystem::path& presets_folder);

// The voices' names in list order, one per voice.
std::vector<std::string_view> saved_voice_names(const std::vector<Voice>& voices);

// The stem of a folder entry's name: the part before its last ".", unless there is none or
// it is the first character.
std::string_view file_stem(std::string_view entry_name);

}  // namespace sonarel::mcp
