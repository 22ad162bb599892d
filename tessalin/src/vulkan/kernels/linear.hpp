#pragma once

// y = x W^T (+ b) on the device, for any number of rows: a kernel that streams the weights once for
// few rows (the decode steps, memory-bound), a tiled one for many (the prefill, the estimator's
// doubled batch, the VAE's point-wise and up-sampling products, compute-bound). Both sum each
// output over the inputs in one fixed order, in f32, whatever the device does with the groups.
//
// The input may be transformed as it is read, so that the pass before the product needs no
// dispatch of its own: an RMS norm of each row (the MiniCPM layers' norms), or SiLU(gate) * up of
// a fused gate/up row (the MLP's down projection). The result may be added to a residual with a
// scale, and written anywhere rows can be (a column range of a wider buffer, rows of groups).

#include <cstdint>
#include <optional>

#include "vulkan/kernels/tensors.hpp"
#include "vulkan/runtime/command_stream.hpp"

namespace tessalin::vulkan {

enum class InputTransform {
    None,
    RmsNorm,   // x_r * (1 / sqrt(mean(x_r^2) + eps)) * gain, per row, as the CPU's RMS norm
    SiluGate,  // x holds [gate, up] (2 * in columns): silu(gate) * up
};

struct LinearInput {
    Activations x;  // [rows, in] ([rows, 2 * in] with SiluGate)
    InputTransform transform = InputTransform::None;
    std::optional<WeightVector> norm_gain = {};  // RmsNorm
    float norm_eps = 0.0f;                       // RmsNorm
};

enum class OutputActivation {
    None,
    Silu,      // silu(v)
    Quantize,  // round_half_even(tanh(v) * scale) / scale: the scalar quantizer's levels
};

struct LinearOutput {
    Activations y;  // [rows, out]
    std::optional<WeightVector> bias = {};
    OutputActivation activation = OutputActivation::None;
    float activation_scale = 1.0f;  // Quantize
    // y = residual + v * residual_scale, where v is the product with its bias (and activation).
    // The residual may be y itself (an in-place add).
    std::optional<Activations> residual = {};
    float residual_scale = 1.0f;
};

// Records y = f(x) W^T (+ b), its activation and its residual add: one dispatch per weight part
// (and per run of rows that fits the device's bindings), with the kernel and tile sizes of
// plan_linear (linear_plan.hpp). Counts the weight bytes read (the matrix, bias and gain, once per
// run of rows). The input shares no element with y; the residual shares none either, or is y
// itself. Arguments that disagree (widths, rows, a norm without its gain) fail the stream.
void record_linear(CommandStream& stream, const WeightMatrix& weight, const LinearInput& input,
                   const LinearOutput& output);

// The same with a plan of the caller's: the tests and the benchmark, which run either kernel.
struct LinearPlan;
void record_linear_with_plan(CommandStream& stream, const WeightMatrix& weight, const LinearInput& input,
                             const LinearOutput& output, const LinearPlan& plan);

}  // namespace tessalin::vulkan
