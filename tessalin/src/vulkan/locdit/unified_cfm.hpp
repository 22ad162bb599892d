#pragma once

// The guided velocity estimate on the device: one estimator pass over the doubled batch, then the
// CFG-Zero* guidance per sequence, fused with the Euler step of the solver state when asked.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error/voxcpm_error.hpp"
#include "locdit/unified_cfm.hpp"
#include "vulkan/kernels/guidance.hpp"
#include "vulkan/locdit/local_dit.hpp"

namespace tessalin::vulkan {

class DeviceUnifiedCfm {
public:
    DeviceUnifiedCfm() = default;  // no decoder: what create() fills
    static Result<DeviceUnifiedCfm> create(const UnifiedCfm& cfm, const DeviceWeights& weights);

    // The time tokens of every (t, dt) evaluation the solver of a generation makes, as it passes
    // them to estimate_velocity. Unless the module embeds each evaluation's own step size, every
    // point embeds dt = 0, as the patch's prefix does.
    Result<void> prepare_times(CommandStream& stream, std::span<const TimePoint> evaluations);

    // The guided velocity of the state x [B * P, D] (frame-major) at flow time t with step size dt
    // into `guided` (of x's shape), with guidance scale `cfg`; with `update`, the Euler step of its
    // state by the guided velocity. The estimator's token buffer holds this patch's mu and
    // condition tokens.
    Result<void> estimate_velocity(CommandStream& stream, const Activations& x, double t, double dt, double cfg,
                                   const Activations& guided, const std::optional<GuidedStep::Update>& update);

    DeviceLocDit& estimator() { return estimator_; }
    bool mean_mode() const { return mean_mode_; }

private:
    TimePoint key(double t, double dt) const { return TimePoint{t, mean_mode_ ? dt : 0.0}; }

    DeviceLocDit estimator_;
    bool mean_mode_ = false;
    std::vector<TimePoint> points_;
};

}  // namespace tessalin::vulkan
