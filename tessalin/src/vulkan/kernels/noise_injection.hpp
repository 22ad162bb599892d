#pragma once

// The audio decoder's noise injection (vae_noise.comp): x[t, c] += noise[t] * h[t, c], where h
// is the noise block's point-wise product of x and the noise is shared by a frame's channels.

#include "vulkan/kernels/tensors.hpp"
#include "vulkan/runtime/command_stream.hpp"

namespace tessalin::vulkan {

// x and h: packed [frames, C]; noise: packed [frames, 1]. Any may be larger than one binding.
void record_noise_injection(CommandStream& stream, const Activations& x, const Activations& noise,
                            const Activations& h);

}  // namespace tessalin::vulkan
