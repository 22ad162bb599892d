/*
 * Records the device side of one patch's ODE solve. create prepares the decoder's time inputs for
 * every point the solver evaluates. begin writes the conditioning (both projections side by side
 * in mu), the condition from the previous patch, and the start state, which becomes x_. Velocities
 * come from a pool of device buffers; a buffer is free again once no Velocity still holds it. mean
 * is the only call here that waits on the stream and reads a value back.
 */
#include "vulkan/voxcpm2/patch_solver.hpp"

#include <cstring>

#include "vulkan/kernels/launch.hpp"
#include "vulkan/kernels/patch_arithmetic.hpp"
#include "vulkan/runtime/device.hpp"

namespace tessalin::vulkan {

// Each evaluating interval adds a point (t, dt), and the midpoint solver adds a second at t - dt /
// 2. For example, t = 1.0 and dt = 0.1 give 1.0 and 0.95.
std::vector<TimePoint> solver_time_points(const TimeSchedule& schedule, OdeSolver solver) {
    std::vector<TimePoint> points;
    for (const SolverInterval& interval : solver_intervals(schedule)) {
        if (!interval.evaluates) continue;
        points.push_back({interval.t, interval.dt});
        if (solver == OdeSolver::Midpoint) points.push_back({interval.dt * (-0.5) + interval.t, interval.dt});
    }
    return points;
}

Result<DevicePatchSolver> DevicePatchSolver::create(CommandStream& stream, DeviceVoxCpm2Model& model,
                                                    const TimeSchedule& schedule, const SamplerKnobs& knobs,
                                                    double guidance_scale) {
    const std::vector<TimePoint> points = solver_time_points(schedule, knobs.solver);
    if (auto prepared = model.feat_decoder.prepare_times(stream, points); !prepared)
        return std::unexpected(prepared.error());
    return DevicePatchSolver(stream, model, guidance_scale);
}

Result<void> DevicePatchSolver::begin(const Activations& lm_hidden, const Activations& residual,
                                      const Activations& patch, std::span<const float> start) {
    CommandStream& stream = *stream_;
    DeviceVoxCpm2Model& model = *model_;
    DeviceLocDit& estimator = model.feat_decoder.estimator();
    const std::uint32_t batch = lm_hidden.rows;
    const std::uint64_t count = std::uint64_t{patch.rows} * patch.cols;
    // patch holds P rows per batch row. For example, B = 2 and P = 4 need 8 patch rows, and 4 is
    // passed on as the frames per row.
    if (batch == 0 || patch.rows % batch != 0 || residual.rows != batch)
        return std::unexpected(VoxCpmError::other("a patch begun for states of another batch"));
    if (!start.empty() && start.size() != count)
        return std::unexpected(VoxCpmError::other("the start of a patch must hold as many values as the patch"));
    // mu holds the lm_to_dit_proj output in columns [0, lm width) and the res_to_dit_proj output
    // right after it.
    const std::uint32_t mu_width = model.lm_to_dit_proj.weight.rows + model.res_to_dit_proj.weight.rows;
    if (auto reserved = estimator.reserve(stream, batch, mu_width, patch.rows / batch); !reserved) return reserved;
    const std::uint32_t lm_width = model.lm_to_dit_proj.weight.rows;
    model.lm_to_dit_proj.record(stream, LinearInput{lm_hidden}, LinearOutput{estimator.mu_columns(0, lm_width)});
    // residual is held before the residual model's final norm, so the norm is applied on the way
    // into the projection.
    model.res_to_dit_proj.record(stream, model.residual_lm.normed(residual),
                                 LinearOutput{estimator.mu_columns(lm_width, model.res_to_dit_proj.weight.rows)});
    // The condition reads the previous patch from the same buffer, so it is recorded before the
    // fill or upload overwrites it with the start state.
    estimator.record_condition(stream, patch);
    const BufferView values = patch.buffer.slice(patch.offset * sizeof(float), count * sizeof(float));
    if (start.empty()) {
        stream.fill(values, 0);
    } else {
        upload(stream, values, std::as_bytes(start));
    }
    // x_ views the patch buffer itself, so steps update the generation's patch in place.
    x_ = patch;
    return {};
}

Result<DevicePatchSolver::Velocity> DevicePatchSolver::free_velocity() {
    Velocity v;
    for (const std::shared_ptr<DeviceBuffer>& buffer : velocities_)
        if (buffer.use_count() == 1 && buffer->size() >= values() * sizeof(float)) v.buffer_ = buffer;
    if (!v.buffer_) {
        // When no buffer is free, a new one of the patch's size is allocated and kept in the pool.
        auto made = stream_->device().allocate(std::uint64_t{values()} * sizeof(float), MemoryKind::Device);
        if (!made) return std::unexpected(made.error());
        v.buffer_ = std::make_shared<DeviceBuffer>(std::move(*made));
        velocities_.push_back(v.buffer_);
    }
    v.values_ = Activations::packed(v.buffer_->view(), x_.rows, x_.cols);
    return v;
}

Result<DevicePatchSolver::Velocity> DevicePatchSolver::velocity(PatchPoint at, double t, double dt, bool euler_step) {
    auto v = free_velocity();
    if (!v) return v;
    Activations point = x_;
    // The midpoint reads midpoint_, so to_midpoint must have been recorded before.
    if (at == PatchPoint::Midpoint) point = midpoint_.rows(x_.rows, x_.cols);
    std::optional<GuidedStep::Update> update;
    if (euler_step) update = GuidedStep::Update{x_, dt};
    if (auto estimated = model_->feat_decoder.estimate_velocity(*stream_, point, t, dt, guidance_scale_, v->values(),
                                                                update);
        !estimated)
        return std::unexpected(estimated.error());
    return v;
}

Result<void> DevicePatchSolver::to_midpoint(const Velocity& v, double half_dt) {
    if (auto reserved = midpoint_.reserve(*stream_, values()); !reserved) return std::unexpected(reserved.error());
    // The result is written into midpoint_, and x_ is left as it was for the full step.
    record_patch_step(*stream_, x_, v.values(), half_dt, midpoint_.rows(x_.rows, x_.cols), values());
    return {};
}

Result<void> DevicePatchSolver::step(const Velocity& u, double dt) {
    // Unlike to_midpoint, the output view is x_ itself.
    record_patch_step(*stream_, x_, u.values(), dt, x_, values());
    return {};
}

Result<DevicePatchSolver::Velocity> DevicePatchSolver::extrapolate(const Velocity& v, const Velocity& previous,
                                                                   double factor) {
    auto u = free_velocity();
    if (!u) return u;
    // The combination goes into a fresh pool buffer, so v and previous stay readable.
    record_extrapolation(*stream_, v.values(), previous.values(), factor, u->values(), values());
    return u;
}

Result<float> DevicePatchSolver::mean(const Velocity& v, const Velocity* previous) {
    // An empty patch gives 0 without recording or waiting.
    if (values() == 0) return 0.0f;
    CommandStream& stream = *stream_;
    if (auto reserved = mean_.reserve(stream, 1); !reserved) return std::unexpected(reserved.error());
    // The one-float readback buffer is allocated on first use and kept.
    if (!mean_readback_) {
        auto readback = stream.device().allocate(sizeof(float), MemoryKind::Readback);
        if (!readback) return std::unexpected(readback.error());
        mean_readback_ = std::move(*readback);
    }
    record_mean_magnitude(stream, v.values(),
                          previous ? std::optional<Activations>(previous->values()) : std::nullopt, values(),
                          mean_.rows(1, 1));
    stream.read_back(mean_.view().slice(0, sizeof(float)), mean_readback_.view());
    // The wait covers all work recorded so far, then the mapped memory is invalidated so the host
    // sees the device's write.
    if (auto waited = stream.wait(); !waited) return std::unexpected(waited.error());
    mean_readback_.invalidate_for_host();
    float value = 0.0f;
    std::memcpy(&value, mean_readback_.mapped(), sizeof(value));
    return value;
}

Result<float> DevicePatchSolver::mean_magnitude(const Velocity& v) { return mean(v, nullptr); }

Result<float> DevicePatchSolver::mean_difference(const Velocity& v, const Velocity& previous) {
    return mean(v, &previous);
}

}  // namespace tessalin::vulkan
