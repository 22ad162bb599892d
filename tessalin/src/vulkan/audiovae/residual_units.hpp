#pragma once

// What the decoder's and the encoder's passes on the device share: the residual units of a
// block, x + conv2(snake2(conv1(snake1(x)))) on a time-major activation [frames, C]. A depthwise
// unit is one fused pass (Snake, the dilated depthwise convolution, Snake:
// vulkan/kernels/depthwise_conv.hpp) into the work buffer and the point-wise product added in
// place onto x. A dense unit (groups 1) writes snake1's dilated windows as the operand of conv1,
// conv1's output into the inner buffer, snake2 of it into the work buffer, then the same
// point-wise product.

#include <array>
#include <cstdint>

#include "audiovae/layers.hpp"
#include "error/voxcpm_error.hpp"
#include "vulkan/audiovae/derived_device_weights.hpp"
#include "vulkan/audiovae/prepared_snake.hpp"
#include "vulkan/audiovae/rows_product.hpp"
#include "vulkan/audiovae/work_buffers.hpp"
#include "vulkan/kernels/depthwise_conv.hpp"
#include "vulkan/runtime/command_stream.hpp"
#include "vulkan/voxcpm2/device_weights.hpp"

namespace tessalin::vulkan {

struct DeviceResidualUnit {
    PreparedSnake snake1;
    PreparedSnake snake2;
    bool depthwise = true;
    WeightMatrix depthwise_weight;  // [C, 7], depthwise
    WeightVector depthwise_bias;
    RowsProduct dense;  // conv1 over its windows (one operand row per frame), dense
    RowsProduct pointwise;
    std::uint32_t dilation = 1;
};

using DeviceResidualUnits = std::array<DeviceResidualUnit, 3>;

Result<DeviceResidualUnits> prepare_residual_units(CommandStream& stream, const CausalResidualUnit& res1,
                                                   const CausalResidualUnit& res2, const CausalResidualUnit& res3,
                                                   const DeviceWeights& weights, DerivedDeviceWeights& derived);

// The elements of the work and inner buffers the units take on `frames` frames of `channels`.
std::uint64_t residual_units_work(const DeviceResidualUnits& units, std::uint64_t frames, std::uint64_t channels);
std::uint64_t residual_units_inner(const DeviceResidualUnits& units, std::uint64_t frames, std::uint64_t channels);

// Runs the units on x (packed [frames, C] at the front of the stream buffer) in place.
void record_residual_units(CommandStream& stream, const DeviceResidualUnits& units, const Activations& x,
                           const WorkBuffers& buffers);

}  // namespace tessalin::vulkan
