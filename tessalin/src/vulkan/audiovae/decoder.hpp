#pragma once

// The audio VAE's causal decoder on the device, as the CPU's time-major pass runs it
// (audiovae/time_major_decoder.hpp) with activations [frames, C] in f32: the first convolution
// (a plain depthwise pass and a point-wise product, or one product over windows of seven frames),
// then per block the Snake of the (conditioned) input written as the up-sampling's operand, the
// up-sampling as one product whose rows are the interleaved output frames, the noise block's
// product and injection, and the three residual units; then the Snake, the last convolution and
// tanh in one pass. Biases are added in the products' epilogues.

#include <cstdint>
#include <optional>
#include <vector>

#include "audiovae/vae.hpp"
#include "error/voxcpm_error.hpp"
#include "vulkan/audiovae/prepared_snake.hpp"
#include "vulkan/audiovae/residual_units.hpp"
#include "vulkan/audiovae/rows_product.hpp"
#include "vulkan/audiovae/work_buffers.hpp"
#include "vulkan/runtime/command_stream.hpp"
#include "vulkan/voxcpm2/device_weights.hpp"

namespace tessalin::vulkan {

struct DeviceDecoderBlock {
    PreparedSnake snake;  // of x * scale + shift where the block is conditioned
    RowsProduct up;
    std::optional<WeightMatrix> noise;  // [C, C], with a noise block
    DeviceResidualUnits units;
    std::uint32_t rate = 1;
    std::uint32_t in = 0;
    std::uint32_t out = 0;
};

class DeviceDecoder {
public:
    // The decoder's weights as its kernels read them, derived on the device (recorded on `stream`)
    // into `derived` and the Snake terms.
    static Result<DeviceDecoder> prepare(CommandStream& stream, const AudioVae& vae, const DeviceWeights& weights,
                                DerivedDeviceWeights& derived);

    WorkSizes sizes(std::uint64_t frames) const;

    // The inputs as record() reads them: latents [front + frames, D] time-major after
    // `front_frames` zero frames, then each block's noise [its output frames] when it has a noise
    // block; offsets in f32 elements.
    std::uint32_t front_frames() const;
    std::uint64_t noise_offset(std::size_t block, std::uint64_t frames) const;
    std::uint64_t noise_frames(std::size_t block, std::uint64_t frames) const;
    bool has_noise() const { return !blocks_.empty() && blocks_.front().noise.has_value(); }

    std::uint32_t latent_dim() const { return latent_dim_; }
    std::uint64_t samples_per_frame() const;

    // Decodes `frames` latent frames from the inputs buffer into samples at the front of the work
    // buffer.
    void record(CommandStream& stream, const WorkBuffers& buffers, std::uint32_t frames) const;

    std::size_t blocks() const { return blocks_.size(); }

private:
    std::uint32_t latent_dim_ = 0;
    std::optional<WeightMatrix> depthwise_weight_;  // the first convolution's depthwise step [D, 7]
    WeightVector depthwise_bias_;
    RowsProduct pointwise_;
    std::vector<DeviceDecoderBlock> blocks_;
    PreparedSnake snake_out_;
    WeightMatrix last_weight_;  // [1, 7 C] as stored
    WeightVector last_bias_;
};

}  // namespace tessalin::vulkan
