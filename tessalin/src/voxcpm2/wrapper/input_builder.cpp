/*
 * Turns one text and its generation prompt into model inputs. Any prompt text is joined to the
 * front of the text before tokenizing. The reference audio is encoded to patches without front
 * padding, and the prompt audio with it. One input row is then built and uploaded in the input
 * device's type, under InferenceMode.
 */
#include <optional>
#include <string>
#include <variant>

#include <torch/types.h>

#include "error/guard.hpp"

#include "voxcpm2/model/voxcpm2_model.hpp"
#include "voxcpm2/wrapper/input_rows.hpp"
#include "voxcpm2/wrapper/voxcpm2_wrapper.hpp"

namespace tessalin {

namespace {

// Each accessor returns a pointer into prompt, or null for a variant without that part, so the
// pointer is valid only while prompt lives.
const std::string* prompt_text_of(const GenerationPrompt& prompt) {
    if (const auto* c = std::get_if<GenerationPrompt::Continuation>(&prompt.value)) return &c->prompt_text;
    if (const auto* rc = std::get_if<GenerationPrompt::ReferenceAndContinuation>(&prompt.value)) return &rc->prompt_text;
    return nullptr;
}

const AudioSource* reference_of(const GenerationPrompt& prompt) {
    if (const auto* r = std::get_if<GenerationPrompt::Reference>(&prompt.value)) return &r->reference;
    if (const auto* rc = std::get_if<GenerationPrompt::ReferenceAndContinuation>(&prompt.value)) return &rc->reference;
    return nullptr;
}

const AudioSource* prompt_audio_of(const GenerationPrompt& prompt) {
    if (const auto* c = std::get_if<GenerationPrompt::Continuation>(&prompt.value)) return &c->prompt_audio;
    if (const auto* rc = std::get_if<GenerationPrompt::ReferenceAndContinuation>(&prompt.value))
        return &rc->prompt_audio;
    return nullptr;
}

}  // namespace

Result<ModelInputs> VoxCpm2Wrapper::build_inputs(std::string_view text, const GenerationPrompt& prompt) const {
    const std::string* prompt_text = prompt_text_of(prompt);
    // The two texts are joined with no separator, so the tokenizer sees a single string.
    auto ids = prompt_text ? tokenizer_.encode(*prompt_text + std::string(text)) : tokenizer_.encode(text);
    if (!ids) return std::unexpected(std::move(ids.error()));

    std::optional<torch::Tensor> reference;
    if (const AudioSource* source = reference_of(prompt)) {
        // A reference is encoded without front padding, unlike the prompt audio below.
        auto patches = encode_prompt_audio(*source, /*front_pad=*/false);
        if (!patches) return std::unexpected(std::move(patches.error()));
        reference = std::move(*patches);
    }
    std::optional<torch::Tensor> prompt_audio;
    if (const AudioSource* source = prompt_audio_of(prompt)) {
        auto patches = encode_prompt_audio(*source, /*front_pad=*/true);
        if (!patches) return std::unexpected(std::move(patches.error()));
        prompt_audio = std::move(*patches);
    }
    // Only the tensor work runs inside the guard; tokenizer and audio-encoding errors were already
    // returned unchanged above.
    return guard_library_call("building the model inputs", [&]() -> Result<ModelInputs> {
        c10::InferenceMode inference;
        const ComputeDevice inputs = input_device();
        const auto options = torch::TensorOptions().device(inputs.device).dtype(inputs.dtype);
        const InputRow row = input_row(*ids, reference, prompt_audio, patch_size(), latent_feature_size(), options);
        // A list of one row, so the uploaded inputs form a batch of one.
        return upload_rows({row}, patch_size(), latent_feature_size(), inputs);
    });
}

}  // namespace tessalin
