#pragma once

// The solver of the next latent patch of every sequence on the device, a PatchSolverDevice
// (generation_device.hpp) that solve_patch_on drives as it drives the CPU's. A patch begins
// with its conditioning tokens from both language models' states and the previous patch, and
// the start value (drawn on the host, or zeros); the state is then the generation state's patch,
// moved in place. The time tokens of every evaluation the schedule makes are prepared once, when
// the solver is made.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "error/voxcpm_error.hpp"
#include "voxcpm2/model/generation_device.hpp"
#include "voxcpm2/model/sampler_knobs.hpp"
#include "voxcpm2/model/time_schedule.hpp"
#include "vulkan/kernels/work_buffer.hpp"
#include "vulkan/locdit/local_dit.hpp"
#include "vulkan/runtime/memory.hpp"
#include "vulkan/voxcpm2/voxcpm2_model.hpp"

namespace tessalin::vulkan {

// The (t, dt) of every evaluation of a patch under `schedule` and `solver`, in order.
std::vector<TimePoint> solver_time_points(const TimeSchedule& schedule, OdeSolver solver);

class DevicePatchSolver {
public:
    // A velocity of the patch's shape, frame-major [B * P, D], in a buffer of the solver's that is
    // used again once no Velocity holds it (the stream orders the new writes after the old reads).
    class Velocity {
    public:
        const Activations& values() const { return values_; }

    private:
        friend class DevicePatchSolver;
        std::shared_ptr<DeviceBuffer> buffer_;
        Activations values_;
    };

    // Prepares the time tokens of every evaluation (recorded into `stream`, which the solver
    // records into from then on) for the batch the prefill set up.
    static Result<DevicePatchSolver> create(CommandStream& stream, DeviceVoxCpm2Model& model,
                                            const TimeSchedule& schedule, const SamplerKnobs& knobs,
                                            double guidance_scale);

    // Starts a patch of B sequences from the base model's quantized state lm_hidden [B, H], the
    // residual model's stream before its final norm [B, H] and the previous patch [B * P, D]
    // (frame-major, packed; a generation's DeviceGenerationState holds all three): the
    // estimator's mu tokens and condition tokens, then `patch` becomes the solver's state, set to
    // `start` (frame-major [B, P, D] as f32), or zeros when `start` is empty. The patch solved
    // there stays in `patch`.
    Result<void> begin(const Activations& lm_hidden, const Activations& residual, const Activations& patch,
                       std::span<const float> start);

    // The passes of the solver (PatchSolverDevice).
    Result<Velocity> velocity(PatchPoint at, double t, double dt, bool euler_step);
    Result<void> to_midpoint(const Velocity& v, double half_dt);
    Result<void> step(const Velocity& u, double dt);
    Result<Velocity> extrapolate(const Velocity& v, const Velocity& previous, double factor);
    // These wait for the device.
    Result<float> mean_magnitude(const Velocity& v);
    Result<float> mean_difference(const Velocity& v, const Velocity& previous);

private:
    DevicePatchSolver(CommandStream& stream, DeviceVoxCpm2Model& model, double guidance_scale)
        : stream_(&stream), model_(&model), guidance_scale_(guidance_scale) {}
    std::uint32_t values() const { return x_.rows * x_.cols; }
    Result<Velocity> free_velocity();
    Result<float> mean(const Velocity& v, const Velocity* previous);

    CommandStream* stream_;
    DeviceVoxCpm2Model* model_;
    double guidance_scale_;
    Activations x_;  // the state: the generation state's patch
    WorkBuffer midpoint_;
    std::vector<std::shared_ptr<DeviceBuffer>> velocities_;
    WorkBuffer mean_;
    DeviceBuffer mean_readback_;
};

static_assert(PatchSolverDevice<DevicePatchSolver>);

}  // namespace tessalin::vulkan
