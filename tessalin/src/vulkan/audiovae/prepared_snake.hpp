#pragma once

// A Snake of the audio VAE with its terms derived on the device (vulkan/kernels/snake_terms.hpp):
// alpha and its reciprocal, and for a decoder block's input the rows of the sample-rate
// conditioning tables for the model's output rate.

#include <cstdint>

#include "audiovae/layers.hpp"
#include "error/voxcpm_error.hpp"
#include "vulkan/kernels/snake_terms.hpp"
#include "vulkan/runtime/command_stream.hpp"
#include "vulkan/voxcpm2/device_weights.hpp"

namespace tessalin::vulkan {

struct PreparedSnake {
    SnakeTerms terms;
    DeviceBuffer buffer;
};

// `condition` and `bin`: the conditioning layer of the block and the row of the output rate, or
// null for a Snake of x itself.
Result<PreparedSnake> prepare_snake(CommandStream& stream, const Snake1d& snake, const DeviceWeights& weights,
                                    const SampleRateConditionLayer* condition = nullptr, std::int64_t bin = 0);

}  // namespace tessalin::vulkan
