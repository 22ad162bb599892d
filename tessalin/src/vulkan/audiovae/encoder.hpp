#pragma once

// The audio VAE's causal encoder on the device, as the CPU's time-major pass runs it
// (audiovae/time_major_encoder.hpp) with activations [frames, C] in f32: the first convolution as
// one product over rows of seven samples, then per block the three residual units, the Snake
// written as the down-sampling's operand (its rate in zero frames in front) and the down-sampling
// (kernel 2r, stride r) as one product over rows of 2r frames that start r frames apart; then
// fc_mu as one product over rows of its window of frames. Biases are added in the products'
// epilogues.

#include <cstdint>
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

struct DeviceEncoderBlock {
    DeviceResidualUnits units;
    PreparedSnake snake;
    RowsProduct down;
    std::uint32_t rate = 1;
    std::uint32_t channels = 0;
};

class DeviceEncoder {
public:
    // The encoder's weights as its kernels read them, derived on the device (recorded on `stream`)
    // into `derived` and the Snake terms.
    static Result<DeviceEncoder> prepare(CommandStream& stream, const AudioVae& vae, const DeviceWeights& weights,
                                DerivedDeviceWeights& derived);

    // For `samples` samples, a multiple of the hop.
    WorkSizes sizes(std::uint64_t samples) const;

    // The zero samples the inputs hold in front of the waveform.
    std::uint32_t front_samples() const { return first_.front_frames(); }
    std::uint64_t hop() const;
    std::uint32_t latent_dim() const { return fc_mu_.out; }

    // Encodes the waveform in the inputs buffer (`samples` after front_samples() zeros) into the
    // latent mean [samples / hop, latent_dim], time-major, at the front of the work buffer.
    void record(CommandStream& stream, const WorkBuffers& buffers, std::uint32_t samples) const;

private:
    RowsProduct first_;
    std::vector<DeviceEncoderBlock> blocks_;
    RowsProduct fc_mu_;
};

}  // namespace tessalin::vulkan
