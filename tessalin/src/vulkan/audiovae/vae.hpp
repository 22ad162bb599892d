#pragma once

// The audio VAE on a Vulkan device: AudioVae::decode and AudioVae::encode with every step on the
// device, weights read from the model's DeviceWeights (f16, or f32 under SONAREL_DTYPE=float32),
// activations and sums in f32. The tree gives the shapes and constants (on a Vulkan model its
// parameters are meta tensors). A call uploads its input once and reads its result back once,
// after the one wait of the call.

#include <cstdint>
#include <memory>
#include <vector>

#include <torch/types.h>

#include "audiovae/vae.hpp"
#include "error/voxcpm_error.hpp"
#include "vulkan/audiovae/decoder.hpp"
#include "vulkan/audiovae/derived_device_weights.hpp"
#include "vulkan/audiovae/encoder.hpp"
#include "vulkan/audiovae/work_buffers.hpp"
#include "vulkan/runtime/command_stream.hpp"
#include "vulkan/voxcpm2/device_weights.hpp"

namespace tessalin::vulkan {

class DeviceAudioVae {
public:
    // Derives what the passes read beyond the stored weights (the rearranged convolution weights,
    // the Snake terms) on `stream`'s device a block at a time, waiting after each, and releases
    // from `weights` the stored parameters a derived weight replaces and those of the unused
    // log-variance head, so that each weight is held once; hence once per `weights`.
    // `weights` must outlive the result.
    static Result<std::unique_ptr<DeviceAudioVae>> create(CommandStream& stream, const AudioVae& vae,
                                                          DeviceWeights& weights);

    // AudioVae::decode: latents [1, D, T] (host, any float type) -> T * product(decoder_rates)
    // samples within [-1, 1]. With noise blocks, each block's noise is drawn on the host
    // (torch::randn, f32), as the CPU's pass draws it. Errors: the device's failure; Other when a
    // sample is not finite (a damaged checkpoint).
    Result<std::vector<float>> decode(CommandStream& stream, const torch::Tensor& latents);

    // AudioVae::encode read back as patches: waveform [1, 1, L] (host, any float type), with zeros
    // appended up to a whole number of patches of `patch_size` latent frames -> the latent mean as
    // host f32 patches [n, patch_size, latent_dim]. Errors: the device's failure.
    Result<torch::Tensor> encode(CommandStream& stream, const torch::Tensor& waveform, std::uint64_t patch_size);

    // Samples per latent frame on the way in.
    std::uint64_t encoder_hop() const { return encoder_.hop(); }

    // What this object holds on the device: the derived weights and the work buffers.
    std::uint64_t derived_weight_bytes() const { return derived_.bytes(); }
    const WorkBuffers& buffers() const { return buffers_; }

private:
    DeviceAudioVae(DerivedDeviceWeights derived, DeviceDecoder decoder, DeviceEncoder encoder)
        : derived_(std::move(derived)), decoder_(std::move(decoder)), encoder_(std::move(encoder)) {}

    // Uploads `inputs` f32 values, runs `record`, reads back `outputs` values and waits once.
    template <class Record>
    Result<std::vector<float>> run(CommandStream& stream, const WorkSizes& sizes, const std::vector<float>& inputs,
                                   const Record& record);

    DerivedDeviceWeights derived_;
    DeviceDecoder decoder_;
    DeviceEncoder encoder_;
    WorkBuffers buffers_;
};

}  // namespace tessalin::vulkan
