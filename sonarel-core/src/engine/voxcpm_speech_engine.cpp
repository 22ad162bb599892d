/*
 * Adapts the VoxCPM2 wrapper to the speech engine interfaces. VoxCpmSpeechEngine::load builds a
 * wrapper from a model folder and hands it to a VoxCpmSpeechModel. That model owns the wrapper and
 * forwards synthesis, sample rate, device name and backend loss to it. Errors from the wrapper and
 * from the synthesis entries are reduced to their message strings.
 */
#include "engine/voxcpm_speech_engine.hpp"

#include <exception>
#include <utility>

#include "lib/synthesize.hpp"
#include "voxcpm2/wrapper/voxcpm2_wrapper.hpp"

namespace sonarel {

namespace {

class VoxCpmSpeechModel final : public SpeechModel {
public:
    explicit VoxCpmSpeechModel(tessalin::VoxCpm2Wrapper model) : model_(std::move(model)) {}

    // Both synthesis methods pass straight through to the library entry of the same name and keep
    // only the error's message; the samples are moved out of the result.
    std::expected<std::vector<float>, std::string> synthesize(std::string_view text, const VoicePrompt& voice,
                                                              const GenOptions& options) override {
        auto samples = sonarel::synthesize(model_, text, voice, options);
        if (!samples) return std::unexpected(std::move(samples.error().message));
        return std::move(*samples);
    }

    std::expected<std::vector<float>, std::string> synthesize_long(std::string_view text, const VoicePrompt& voice,
                                                                   const GenOptions& options) override {
        auto samples = sonarel::synthesize_long(model_, text, voice, options);
        if (!samples) return std::unexpected(std::move(samples.error().message));
        return std::move(*samples);
    }

    std::uint32_t output_sample_rate() const override { return model_.output_sample_rate(); }
    std::string device_name() const override { return model_.device().name(); }
    bool lost() const override { return model_.backend().lost(); }

private:
    tessalin::VoxCpm2Wrapper model_;
};

class VoxCpmSpeechEngine final : public SpeechEngine {
public:
    std::expected<std::unique_ptr<SpeechModel>, std::string> load(const std::filesystem::path& folder,
                                                                  DiagnosticLines lines) override {
        // Loads with default options ({}); the diagnostic lines are moved into the loader.
        auto model = tessalin::VoxCpm2Wrapper::load(folder, {}, std::move(lines));
        if (!model) return std::unexpected(model.error().message());  // the top line only
        return std::make_unique<VoxCpmSpeechModel>(std::move(*model));
    }
};

}  // namespace

std::unique_ptr<SpeechEngine> make_voxcpm_speech_engine() { return std::make_unique<VoxCpmSpeechEngine>(); }

}  // namespace sonarel
