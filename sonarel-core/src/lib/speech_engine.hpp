#pragma once

// The speech engine as the server sees it, behind an interface free of the tensor library:
// load a model folder (saying which device it runs on), synthesize with a loaded model, the
// model's output rate, and whether its device failed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/voice_prompt.hpp"

namespace sonarel {

// A loaded speech model. Every failure is the one-line message a host sees.
class SpeechModel {
public:
    virtual ~SpeechModel() = default;

    // Samples of the model's output rate for a text of at most 1,200 bytes.
    virtual std::expected<std::vector<float>, std::string> synthesize(std::string_view text, const VoicePrompt& voice,
                                                                      const GenOptions& options) = 0;
    // The same for a text of any length, synthesized in sentence chunks.
    virtual std::expected<std::vector<float>, std::string> synthesize_long(std::string_view text,
                                                                           const VoicePrompt& voice,
                                                                           const GenOptions& options) = 0;
    // The rate of every sample the model produces.
    virtual std::uint32_t output_sample_rate() const = 0;
    // The compute device and element type, as the ready line shows them (e.g. "cpu (bf16)",
    // "vulkan (f16)").
    virtual std::string device_name() const = 0;
    // Whether the model's device failed during a call (the device was lost, or its memory ran
    // out): that call failed with the device's message, and the model can run nothing more. Its
    // owner drops it; a new load may succeed.
    virtual bool lost() const = 0;
};

// Where a load's diagnostic lines go, without any program's prefix: the device chosen, the GPUs
// passed over, a fall-back to the CPU, and a device's own messages for as long as the model lives
// (then from whatever thread its driver reports on).
using DiagnosticLines = std::function<void(std::string_view line)>;

// Loads model folders. A failure is the loader's top message only
// ("loading VoxCPM2 checkpoint from <folder>").
class SpeechEngine {
public:
    virtual ~SpeechEngine() = default;
    virtual std::expected<std::unique_ptr<SpeechModel>, std::string> load(const std::filesystem::path& folder,
                                                                          DiagnosticLines lines) = 0;
};

// The engine library's entry points, found by name when the server opens it: the interface
// version the library was built with (it must equal speech_engine_interface_version), and a
// new engine, owned by the caller (null when it cannot be made).
inline constexpr int speech_engine_interface_version = 2;
inline constexpr const char* speech_engine_version_symbol = "sonarel_speech_engine_interface_version";
inline constexpr const char* speech_engine_create_symbol = "sonarel_speech_engine_create";
using SpeechEngineVersionFunction = int (*)();
using SpeechEngineCreateFunction = SpeechEngine* (*)();

// The stem of the engine library's file name ("libsonarel-engine.so", "sonarel-engine.dll").
inline constexpr const char* speech_engine_library_stem = "sonarel-engine";

}  // namespace sonarel
