#pragma once

// The CFG-Zero* guidance of one estimator pass over the doubled batch on the device, fused with
// the Euler step it may make on the solver state. Sums per sequence in f32, in one fixed order.

#include <cstdint>
#include <optional>

#include "vulkan/kernels/tensors.hpp"
#include "vulkan/runtime/command_stream.hpp"

namespace tessalin::vulkan {

// For each sequence b, with c and u its conditional and unconditional velocities:
//   st = <c, u> / (|u|^2 + 1e-8), v = u * (st * (1 - cfg)) + c * cfg
// into `guided`, then, when asked, state = state - v * step. Packed values are frame-major
// [batch, frames, features] from the view's element `offset`.
struct GuidedStep {
    Activations velocity;  // [2 * batch * frames, features]: conditional sequences first
    std::uint32_t batch = 0;
    std::uint32_t frames = 0;
    std::uint32_t features = 0;
    double cfg = 1.0;
    Activations guided;  // receives v
    struct Update {
        Activations state;  // moved in place
        double step = 0.0;  // applied as f32
    };
    std::optional<Update> update = {};
};

void record_guided_step(CommandStream& stream, const GuidedStep& step);

}  // namespace tessalin::vulkan
