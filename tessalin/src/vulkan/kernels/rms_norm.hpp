#pragma once

// The RMS norm of activation rows on the device, where no product that follows can take it in
// as its input transform: y = x * (1 / sqrt(mean(x^2) + eps)) * gain, in f32.

#include "vulkan/kernels/tensors.hpp"
#include "vulkan/runtime/command_stream.hpp"

namespace tessalin::vulkan {

// x and y [rows, gain.size], apart.
void record_rms_norm(CommandStream& stream, const Activations& x, const WeightVector& gain, float eps,
                     const Activations& y);

}  // namespace tessalin::vulkan
