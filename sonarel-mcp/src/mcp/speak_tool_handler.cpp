#include "mcp/speak_tool_handler.hpp"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/wav_writer.hpp"
#include "error/quoted_literal.hpp"
#include "json/utf8.hpp"
#include "mcp/json_member.hpp"
#include "mcp/model_dir.hpp"
#include "mcp/speech_model_load.hpp"
#include "mcp/utf8_path.hpp"
#include "mcp/voice_choice.hpp"
#include "mcp/voice_list_text.hpp"
#include "platform/nul_in_path.hpp"
#include "text/white_space.hpp"

namespace sonarel::mcp {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view default_output_name = "sonarel.wav";

ToolOutput failure(std::string text) {
    return ToolOutput{.is_error = true, .text = std::move(text)};
}

ToolOutput success(std::string text) {
    return ToolOutput{.is_error = false, .text = std::move(text)};
}

// Every speak request synthesizes with the same settings, without progress reports or a
// way to cancel.
GenOptions speak_settings() {
    GenOptions options;
    options.progress = nullptr;
    options.solver_steps = 7;
    options.max_steps = 500;
    options.batch_limit = 8;
    options.cancel = nullptr;
    options.guidance_scale = 2.0f;
    return options;
}

// "Wrote 2.2s of speech to <path>": the seconds as a 32-bit quotient, one decimal rounded
// from its exact value (ties to even).
std::string wrote_text(std::size_t samples, std::uint32_t sample_rate, const fs::path& path) {
    float seconds = static_cast<float>(samples) / static_cast<float>(sample_rate);
    return fmt::format("Wrote {:.1f}s of speech to {}", seconds, tessalin::display_path(path));
}

}  // namespace

SpeakToolHandler::SpeakToolHandler(LoadModel load_model, SpeakToolSources sources)
    : load_model_(std::move(load_model)), sources_(std::move(sources)) {}

ToolOutput SpeakToolHandler::call(std::string_view tool_name, const nlohmann::json& arguments) {
    // A library failing deep inside a call (memory exhausted, an error thrown by the tensor
    // library) fails that one request; the server goes on and a loaded model stays loaded.
    try {
        if (tool_name == "speak") return speak(arguments);
        if (tool_name == "list_voices") return list_voices();
        return failure("unknown tool: " + std::string(tool_name));
    } catch (const std::exception& error) {
        return failure(error.what());
    } catch (...) {
        return failure("an exception of unknown type");
    }
}

ToolOutput SpeakToolHandler::speak(const nlohmann::json& arguments) {
    const std::string* text = string_member(arguments, "text");
    if (text == nullptr) return failure("missing required argument: text");
    if (tessalin::is_white_space_only(*text)) return failure("text is empty");

    auto voice = choose_voice(arguments, [&] { return load_voices(sources_.voices()); });
    if (!voice) return failure(std::move(voice.error()));
    // The system would take the name only up to the NUL: another file would be written.
    const fs::path path = output_path(arguments);
    if (tessalin::platform::holds_nul(path)) {
        return failure("output_path contains a NUL character: " + tessalin::quoted_literal(tessalin::display_path(path)));
    }
    // Said at once, rather than after the synthesis whose result could not be written anyway.
    const std::vector<tessalin::ProtectedFile> streams = sources_.protocol_streams();
    if (auto refused = tessalin::protected_file_refusal(path, streams)) return failure(refused->message());

    auto loaded = model_.get_or_load(load_model_);
    if (!loaded) return failure(std::move(loaded.error()));
    SpeechModel& model = ***loaded;

    const GenOptions settings = speak_settings();
    auto samples = text->size() <= long_text_bytes ? model.synthesize(*text, *voice, settings)
                                                   : model.synthesize_long(*text, *voice, settings);
    if (!samples) {
        // A device that failed (lost, out of memory) runs nothing more: the next speak loads anew.
        if (model.lost()) model_.drop();
        return failure(std::move(samples.error()));
    }
    // An empty WAV file would look like a success to the host.
    if (samples->empty()) return failure("no audio was generated");

    const std::uint32_t sample_rate = model.output_sample_rate();
    if (auto written = tessalin::write_wav(path, *samples, sample_rate, streams); !written) {
        return failure(written.error().message());
    }
    return success(wrote_text(samples->size(), sample_rate, path));
}

ToolOutput SpeakToolHandler::list_voices() {
    return success(voice_list_text(load_voices(sources_.voices())));
}

fs::path SpeakToolHandler::output_path(const nlohmann::json& arguments) const {
    if (const std::string* given = string_member(arguments, "output_path")) return utf8_path(*given);
    std::optional<fs::path> current = sources_.current_directory();
    return (current ? *current : fs::path(".")) / default_output_name;
}

std::unique_ptr<ToolHandler> make_speak_tool_handler(EngineSource engines) {
    return std::make_unique<SpeakToolHandler>(
        [engines = std::move(engines)] { return load_speech_model(engines, find_model_dir(), stderr); });
}

}  // namespace sonarel::mcp
