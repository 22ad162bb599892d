/*
 * Builds the fixed tools the server publishes, each a name, a description for the host and a JSON
 * Schema object for its arguments. tool_catalogue makes fresh copies on each call, speak first and
 * then list_voices. make_server keeps them for tools/list and for matching names in tools/call.
 */
#include "mcp/catalogue.hpp"

#include <utility>

namespace sonarel::mcp {

namespace {

// A schema fragment for one string-typed argument, carrying the text the host shows for it.
nlohmann::json string_argument(std::string_view description) {
    return nlohmann::json::object({{"type", "string"}, {"description", std::string(description)}});
}

// Only "text" is marked required. The order in which the three voice options take precedence is
// stated in the description text alone; the schema does not express it.
Tool speak_tool() {
    nlohmann::json properties = nlohmann::json::object();
    properties["text"] = string_argument("What to say.");
    properties["output_path"] =
        string_argument("Where to write the WAV. Default: 'sonarel.wav' in the current directory.");
    properties["voice"] = string_argument("Name of a voice saved in the Sonarel app.");
    properties["voice_description"] =
        string_argument("Design a voice from a description (gender, age, tone, pace).");
    properties["reference_audio"] = string_argument(
        "Absolute path of a short clip whose speaker to clone. Requires the right to use that voice.");
    properties["style"] =
        string_argument("Optional emotion/pace steering for cloned voices (e.g. 'excited, fast').");

    nlohmann::json schema = nlohmann::json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    schema["required"] = nlohmann::json::array({"text"});

    return Tool{
        .input_schema = std::move(schema),
        .name = "speak",
        .description =
            "Synthesize speech from text into a WAV file using the local VoxCPM2 model. Voice options (first "
            "match wins): 'voice' picks a voice saved in the Sonarel app by name; 'voice_description' designs a "
            "new voice from words (e.g. 'calm older woman, slight rasp'); 'reference_audio' clones the speaker "
            "of a short clip (only with permission). Omit all three for an automatic voice.",
    };
}

// Takes no arguments: the properties object is empty and no "required" list is given.
Tool list_voices_tool() {
    nlohmann::json schema = nlohmann::json::object();
    schema["type"] = "object";
    schema["properties"] = nlohmann::json::object();
    return Tool{
        .input_schema = std::move(schema),
        .name = "list_voices",
        .description =
            "List the usable voices: built-in starter voices plus the Sonarel app's voice library (name, kind, "
            "description). Use a returned name as the 'voice' argument of speak.",
    };
}

}  // namespace

std::vector<Tool> tool_catalogue() {
    std::vector<Tool> tools;
    tools.push_back(speak_tool());
    tools.push_back(list_voices_tool());
    return tools;
}

}  // namespace sonarel::mcp
