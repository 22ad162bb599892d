/*
 * Owns the device decoder, the encoder and their shared work buffers, and runs each as one upload,
 * one recorded pass and one readback. create prepares the decoder and then the encoder against one
 * DerivedDeviceWeights, then settles it so that the last released stored weights are freed. decode
 * lays out the latents and each block's noise on the host. encode pads the waveform to whole
 * patches. Both then go through run, which reserves buffers for the call's sizes, uploads,
 * records, waits and copies the outputs back.
 */
#include "vulkan/audiovae/vae.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <c10/core/InferenceMode.h>

#include "error/guard.hpp"

namespace tessalin::vulkan {

Result<std::unique_ptr<DeviceAudioVae>> DeviceAudioVae::create(CommandStream& stream, const AudioVae& vae,
                                                               DeviceWeights& weights) {
    DerivedDeviceWeights derived(weights);
    auto decoder = DeviceDecoder::prepare(stream, vae, weights, derived);
    if (!decoder) return std::unexpected(std::move(decoder.error()));
    auto encoder = DeviceEncoder::prepare(stream, vae, weights, derived);
    if (!encoder) return std::unexpected(std::move(encoder.error()));
    // This final settle frees what was noted after the encoder's last per-block settle, such as
    // fc_logvar's parameters.
    if (auto done = derived.settle(stream); !done) return std::unexpected(std::move(done.error()));
    return std::unique_ptr<DeviceAudioVae>(
        new DeviceAudioVae(std::move(derived), std::move(*decoder), std::move(*encoder)));
}

template <class Record>
Result<std::vector<float>> DeviceAudioVae::run(CommandStream& stream, const WorkSizes& sizes,
                                               const std::vector<float>& inputs, const Record& record) {
    // buffers_ is reused across calls and reserved for this call's sizes.
    if (auto reserved = buffers_.reserve(stream.device(), sizes); !reserved) return std::unexpected(reserved.error());
    const std::uint64_t in_bytes = inputs.size() * sizeof(float);
    const std::uint64_t out_bytes = sizes.outputs * sizeof(float);
    // The last call waited for the device, so the host may write the upload buffer.
    std::memcpy(buffers_.upload().mapped(), inputs.data(), in_bytes);
    // The copy is recorded before the pass on the same stream, so the kernels read the uploaded
    // inputs.
    stream.copy(buffers_.upload().view().slice(0, in_bytes), buffers_.inputs().slice(0, in_bytes));
    record();
    stream.read_back(buffers_.work().slice(0, out_bytes), buffers_.readback().view().slice(0, out_bytes));
    // The device must finish before the host reads the mapped readback memory.
    if (auto done = stream.wait(); !done) return std::unexpected(std::move(done.error()));
    // Invalidating the mapping makes the device's writes visible to the host copy that follows.
    buffers_.readback().invalidate_for_host();
    std::vector<float> outputs(sizes.outputs);
    std::memcpy(outputs.data(), buffers_.readback().mapped(), out_bytes);
    return outputs;
}

Result<std::vector<float>> DeviceAudioVae::decode(CommandStream& stream, const torch::Tensor& latents) {
    auto inputs = guard_library_call("preparing audio latents", [&]() -> Result<std::vector<float>> {
        c10::InferenceMode inference;
        const std::int64_t frames = latents.size(2);
        // Time-major [T, D] after the first convolution's zero frames, then each block's noise.
        const torch::Tensor rows = latents.to(torch::kCPU, torch::kFloat32).squeeze(0).t().contiguous();
        std::vector<float> values((decoder_.front_frames() + frames) * decoder_.latent_dim(), 0.0f);
        // Copying to the end of the zero-filled vector leaves the front_frames zero frames in
        // front of the latents.
        std::copy_n(rows.data_ptr<float>(), rows.numel(), values.end() - rows.numel());
        if (decoder_.has_noise()) {
            for (std::size_t i = 0; i < decoder_.blocks(); ++i) {
                const auto length = static_cast<std::int64_t>(decoder_.noise_frames(i, frames));
                // One host-drawn noise value per output frame of each block, appended block after
                // block.
                const torch::Tensor noise = torch::randn({1, 1, length}, torch::kFloat32);
                values.insert(values.end(), noise.data_ptr<float>(), noise.data_ptr<float>() + length);
            }
        }
        return values;
    });
    if (!inputs) return std::unexpected(std::move(inputs.error()));
    const auto frames = static_cast<std::uint32_t>(latents.size(2));
    // With no frames, the call returns no samples and the device is not used.
    if (frames == 0) return std::vector<float>{};
    auto samples = run(stream, decoder_.sizes(frames), *inputs,
                       [&] { decoder_.record(stream, buffers_, frames); });
    if (!samples) return samples;
    // Non-finite output is reported as an error rather than returned.
    if (!std::ranges::all_of(*samples, [](float v) { return std::isfinite(v); })) {
        return std::unexpected(
            VoxCpmError::other("the audio decoder produced non-finite samples; the checkpoint may be damaged"));
    }
    return samples;
}

Result<torch::Tensor> DeviceAudioVae::encode(CommandStream& stream, const torch::Tensor& waveform,
                                             std::uint64_t patch_size) {
    const std::uint64_t chunk = encoder_.hop() * patch_size;
    auto inputs = guard_library_call("preparing prompt audio", [&]() -> Result<std::vector<float>> {
        c10::InferenceMode inference;
        const torch::Tensor samples = waveform.to(torch::kCPU, torch::kFloat32).reshape({-1}).contiguous();
        const auto length = static_cast<std::uint64_t>(samples.numel());
        // The first convolution's zero samples, the waveform, then zeros up to a whole patch.
        std::vector<float> values(encoder_.front_samples() + (length + chunk - 1) / chunk * chunk, 0.0f);
        std::copy_n(samples.data_ptr<float>(), length, values.begin() + encoder_.front_samples());
        return values;
    });
    if (!inputs) return std::unexpected(std::move(inputs.error()));
    // samples is a whole number of chunks, so the division below is exact.
    const auto samples = static_cast<std::uint32_t>(inputs->size() - encoder_.front_samples());
    const auto patches = static_cast<std::int64_t>(samples / chunk);
    const auto width = static_cast<std::int64_t>(encoder_.latent_dim());
    // An empty waveform gives zero patches and an empty latent tensor.
    if (patches == 0) return torch::empty({0, static_cast<std::int64_t>(patch_size), width});
    auto latents = run(stream, encoder_.sizes(samples), *inputs, [&] { encoder_.record(stream, buffers_, samples); });
    // from_blob only wraps the local vector, which is destroyed on return, so the clone gives the
    // tensor its own storage.
    if (!latents) return std::unexpected(std::move(latents.error()));
    // Time-major latents [n * P, F] are the patches [n, P, F].
    return torch::from_blob(latents->data(), {patches, static_cast<std::int64_t>(patch_size), width}, torch::kFloat32)
        .clone();
}

}  // namespace tessalin::vulkan
