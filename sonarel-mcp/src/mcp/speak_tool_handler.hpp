#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "audio/wav_writer.hpp"
#include "mcp/model_load.hpp"
#include "mcp/protocol_streams.hpp"
#include "mcp/speech_model_load.hpp"
#include "lib/speech_engine.hpp"
#include "mcp/tool_handler.hpp"
#include "mcp/voices.hpp"
#include "platform/paths.hpp"

namespace sonarel::mcp {

// Texts longer than this many bytes go through the long-text synthesis.
inline constexpr std::size_t long_text_bytes = 1200;

// What the handler reads of the process besides a call's arguments, asked afresh on every
// call. The defaults read this process: APPDATA and the executable's path for the voices,
// the current directory for the default output file, and the files of its standard streams,
// which no output may land in.
struct SpeakToolSources {
    std::function<VoiceSources()> voices = voice_sources_from_environment;
    std::function<std::optional<std::filesystem::path>()> current_directory = tessalin::platform::current_directory;
    std::function<std::vector<tessalin::ProtectedFile>()> protocol_streams = protocol_stream_files;
};

// The handler of speak and list_voices. speak checks the text, resolves the voice, loads the
// model on first use through `load_model` (a failed load is tried again by the next call;
// a loaded model is kept for the life of the handler, unless its device failed during a call,
// which fails with the device's message and leaves the next call to load again), synthesizes
// and writes a WAV file;
// list_voices lists the voices speak accepts by name. Every failure, an exception from a
// library included, is an error result; the handler itself writes nothing to any stream.
class SpeakToolHandler final : public ToolHandler {
public:
    using LoadModel = std::function<ModelLoad<std::unique_ptr<SpeechModel>>()>;

    // `load_model` must give a model (not null) when it succeeds.
    explicit SpeakToolHandler(LoadModel load_model, SpeakToolSources sources = {});

    ToolOutput call(std::string_view tool_name, const nlohmann::json& arguments) override;

    bool has_model() const { return model_.has_model(); }

private:
    ToolOutput speak(const nlohmann::json& arguments);
    ToolOutput list_voices();
    std::filesystem::path output_path(const nlohmann::json& arguments) const;

    LoadModel load_model_;
    SpeakToolSources sources_;
    ModelSlot<std::unique_ptr<SpeechModel>> model_;
};

// The program's handler: each load looks the model folder up afresh (find_model_dir) and
// loads it with the engine of `engines`, writing the loading and ready lines to standard error.
std::unique_ptr<ToolHandler> make_speak_tool_handler(EngineSource engines);

}  // namespace sonarel::mcp
