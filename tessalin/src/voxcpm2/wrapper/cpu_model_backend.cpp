/*
 * Runs generation and the audio VAE on the host through the model tree's own torch modules.
 * generate is passed straight to the tree, while encode_audio and decode_latents run under
 * InferenceMode, so no autograd state is kept.
 */
#include "voxcpm2/wrapper/cpu_model_backend.hpp"

#include <c10/core/InferenceMode.h>

#include "voxcpm2/model/voxcpm2_model.hpp"

namespace tessalin {

Result<GenerateOutput> CpuModelBackend::generate(const ModelInputs& inputs, const GenerateSettings& settings,
                                                 const CancelPoller& cancel, ProgressTracker* progress,
                                                 std::optional<std::vector<std::uint64_t>> prefill_lengths) const {
    return model_->generate(inputs, settings, cancel, progress, std::move(prefill_lengths));
}

// samples is owned by this call, so the buffer that from_blob borrows stays alive until encoding
// returns.
Result<torch::Tensor> CpuModelBackend::encode_audio(std::vector<float> samples) const {
    c10::InferenceMode inference;
    const auto length = static_cast<std::int64_t>(samples.size());
    const torch::Tensor wave =
        torch::from_blob(samples.data(), {1, 1, length}, torch::kFloat32).to(device_.device, device_.dtype);
    const torch::Tensor latents = model_->audio_vae->encode(wave);  // [1, F, L / hop]
    const std::int64_t feat = latents.size(1);
    const auto p = static_cast<std::int64_t>(model_->config.patch_size);
    // Turns [1, F, L] into [F, L/p, p], then into [L/p, p, F]: one patch per row. For example,
    // F=64, p=2 and 10 frames give [5, 2, 64]. L must be a multiple of p for the reshape to hold
    // every frame.
    return latents.reshape({feat, latents.size(2) / p, p}).transpose(0, 1).transpose(1, 2).contiguous();
}

Result<std::vector<float>> CpuModelBackend::decode_latents(const torch::Tensor& latents) const {
    c10::InferenceMode inference;
    return model_->audio_vae->decode(latents);
}

}  // namespace tessalin
