#pragma once

// What a compute device offers the generation loop (generation_loop.hpp) and the patch solver's
// loop (patch_solver_loop.hpp). Both loops are written once, over these concepts; the CPU's
// implementation is CpuGeneration with its PatchSolver (torch on the host), and a device that
// keeps its values in its own memory implements the same operations there.
//
// The loops decide everything that is not arithmetic on the model's values: the order of the
// steps, the time schedule and every scalar of the solver (t, dt and their combinations are
// 64-bit floats computed on the host and handed over as they are, to be applied in the element
// type of the values they meet), the stop decisions, cancellation, progress, the profiling and
// solver lines, and the assembly of the output. A device only computes, and reads values back
// when it is asked to: at a stop check (read_stop_decisions), for the solver line
// (mean_magnitude, mean_difference) and for the profiling lines (wait_for_patch,
// wait_for_language_models). Everything else may be queued: a device records the work of a step
// and submits it at end_step without waiting for it. Each operation returns an error value when
// the device fails (memory exhausted, the device lost); the loops then end the generation with
// that error.
//
// One device object serves one generation call: the loop makes it (through the factory it is
// given, with the call's time schedule and sampler knobs, so that a device can prepare what the
// schedule fixes, such as the time embeddings of every solver point), runs the prefill on it, and
// drops it when the call returns, on success, cancellation and failure alike.

#include <concepts>
#include <cstdint>
#include <span>
#include <vector>

#include <torch/types.h>

#include "config/config.hpp"
#include "error/voxcpm_error.hpp"
#include "voxcpm2/model/model_inputs.hpp"
#include "voxcpm2/model/prefill_plan.hpp"

namespace tessalin {

// Where a velocity is evaluated: at the solver's state x, or at the midpoint state that
// to_midpoint made.
enum class PatchPoint { State, Midpoint };

// The flow-matching solver of one patch on a device, between the start the device's
// begin_patch made and the patch its finish_patch keeps. The state x is the device's; the
// velocities are values of the device that the loop keeps, moves and hands back:
//
// - velocity(at, t, dt, euler_step): the guided velocity (classifier-free guidance over the
//   doubled batch, CFG-Zero*) of the state `at` names, at flow time t with step size dt (dt also
//   reaches the estimator in mean mode). With euler_step the state also takes the Euler step
//   x = x - v * dt in the same pass (the loop asks for it with the Euler integrator only).
// - to_midpoint(v, half_dt): the midpoint state x - v * half_dt; x itself is unchanged.
// - step(u, dt): x = x - u * dt.
// - extrapolate(v, previous, factor): v + (v - previous) * factor (the Adams-Bashforth step).
// - mean_magnitude(v), mean_difference(v, previous): the mean of |v| and of |v - previous| over
//   all elements, read back (0 for no elements), for the "[vnorm]" line only.
template <class S>
concept PatchSolverDevice =
    std::movable<typename S::Velocity> &&
    requires(S& solver, const typename S::Velocity& v, PatchPoint at, double scalar, bool flag) {
        { solver.velocity(at, scalar, scalar, flag) } -> std::same_as<Result<typename S::Velocity>>;
        { solver.to_midpoint(v, scalar) } -> std::same_as<Result<void>>;
        { solver.step(v, scalar) } -> std::same_as<Result<void>>;
        { solver.extrapolate(v, v, scalar) } -> std::same_as<Result<typename S::Velocity>>;
        { solver.mean_magnitude(v) } -> std::same_as<Result<float>>;
        { solver.mean_difference(v, v) } -> std::same_as<Result<float>>;
    };

// One generation on a device: B sequences advanced together, one patch per step.
//
// - config(): the model's configuration (the loop reads max_length).
// - check_memory(plan): fails, before anything is allocated, when the generation's keys and
//   values do not fit the memory the device has (its message says how much was needed).
// - prefill(inputs, plan): runs the prompt (ModelInputs, host tensors for a device that keeps its
//   own memory) through the patch encoder and both language models, fills both key/value caches
//   of plan.capacity positions, and takes the seed states of every row at plan.seed_position(b);
//   with plan.padded() every cached step masks the padded prompt positions (plan.padding_mask()).
// - begin_patch(zero_start): the solver's start for the next patch from the two language models'
//   latest states and the previous patch: the conditioning vector, the condition patch and the
//   start noise, which the device draws itself: torch::randn of [B, D, P] (the CPU draws in the
//   model's element type; a device draws f32 on the host with the CPU's generator and sends it
//   up), or zeros with zero_start (VOXCPM_Z_ZERO).
// - solver(): the PatchSolverDevice that solves the patch begin_patch started.
// - finish_patch(): the solved patch becomes the condition of the next one and is kept as the
//   latest patch of the output.
// - queue_stop_logits(step): the stop head's logits [B, 2] of the base language model's state
//   that conditioned this step's patch, kept until the loop asks for them.
// - read_stop_decisions(steps): for each of `steps` (all queued, in step order), one decision per
//   sequence: the arg-max of its two logits (a tie does not stop: 0), or StopTracker::kNotFinite
//   for logits that are not finite numbers; `steps.size() * B` values, step after step. Every
//   queued logit, read or not, is forgotten. With no steps nothing is read, nor waited for.
// - advance_language_models(): the latest patch through the patch encoder, then one cached step
//   of the base language model (its state quantized) and of the residual one.
// - wait_for_patch(), wait_for_language_models(): wait until the latest patch, or the residual
//   model's latest state, has been computed (VOXCPM_PROFILE only).
// - end_step(): the step's work is complete; a device submits what it recorded, without waiting.
// - latents(n): the first n kept patches of every sequence as one CPU tensor [B, D, n * P] in time
//   order (entry [b, d, t * P + p] is feature d of frame p of patch t); n = 0 gives [B, D, 0].
template <class G>
concept GenerationDevice =
    PatchSolverDevice<std::remove_reference_t<decltype(std::declval<G&>().solver())>> &&
    requires(G& device, const ModelInputs& inputs, const PrefillPlan& plan, std::span<const std::uint64_t> steps,
             std::uint64_t count, bool flag) {
        { device.config() } -> std::same_as<const VoxCpm2Config&>;
        { device.check_memory(plan) } -> std::same_as<Result<void>>;
        { device.prefill(inputs, plan) } -> std::same_as<Result<void>>;
        { device.begin_patch(flag) } -> std::same_as<Result<void>>;
        { device.finish_patch() } -> std::same_as<Result<void>>;
        { device.queue_stop_logits(count) } -> std::same_as<Result<void>>;
        { device.read_stop_decisions(steps) } -> std::same_as<Result<std::vector<std::int64_t>>>;
        { device.advance_language_models() } -> std::same_as<Result<void>>;
        { device.wait_for_patch() } -> std::same_as<Result<void>>;
        { device.wait_for_language_models() } -> std::same_as<Result<void>>;
        { device.end_step() } -> std::same_as<Result<void>>;
        { device.latents(count) } -> std::same_as<Result<torch::Tensor>>;
    };

}  // namespace tessalin
