#pragma once

// The flow-matching solver's arithmetic on whole patches on the device, besides the guided step:
// the steps of the state with a velocity, the Adams-Bashforth extrapolation and the mean
// magnitude of the diagnostic line. The views are `count` packed f32 values from their element
// offsets; the scalars are applied as f32, each operation rounded as the CPU's tensor arithmetic
// rounds it.

#include <cstdint>
#include <optional>

#include "vulkan/kernels/tensors.hpp"
#include "vulkan/runtime/command_stream.hpp"

namespace tessalin::vulkan {

// out = x - v * scale; `out` may be `x` itself.
void record_patch_step(CommandStream& stream, const Activations& x, const Activations& v, double scale,
                       const Activations& out, std::uint32_t count);

// out = v + (v - previous) * factor.
void record_extrapolation(CommandStream& stream, const Activations& v, const Activations& previous, double factor,
                          const Activations& out, std::uint32_t count);

// mean[0] = the mean of |v| (or of |v - previous|) over the values; `count` > 0.
void record_mean_magnitude(CommandStream& stream, const Activations& v, const std::optional<Activations>& previous,
                           std::uint32_t count, const Activations& mean);

}  // namespace tessalin::vulkan
