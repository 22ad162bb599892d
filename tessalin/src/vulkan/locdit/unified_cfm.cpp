/*
 * Wraps the device LocDiT with a list of distinct (t, dt) keys. prepare_times dedupes the solver's
 * evaluations into time tokens. estimate_velocity finds its key's index, runs one estimator pass
 * and records the guidance step on the result. prepare_times must cover every (t, dt) asked for
 * later.
 */
#include "vulkan/locdit/unified_cfm.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tessalin::vulkan {

Result<DeviceUnifiedCfm> DeviceUnifiedCfm::create(const UnifiedCfm& cfm, const DeviceWeights& weights) {
    DeviceUnifiedCfm device;
    auto estimator = DeviceLocDit::create(*cfm.estimator, weights);
    if (!estimator) return std::unexpected(estimator.error());
    device.estimator_ = std::move(*estimator);
    device.mean_mode_ = cfm.dit_mean_mode;
    return device;
}

Result<void> DeviceUnifiedCfm::prepare_times(CommandStream& stream, std::span<const TimePoint> evaluations) {
    points_.clear();
    for (const TimePoint& evaluation : evaluations) {
        // Outside mean mode the key folds dt to 0, so (0.5, 0.1) and (0.5, 0.2) share one time
        // token.
        const TimePoint point = key(evaluation.t, evaluation.dt);
        // The linear search keeps first-seen order, and that order gives the indices that forward
        // receives.
        if (std::find(points_.begin(), points_.end(), point) == points_.end()) points_.push_back(point);
    }
    return estimator_.prepare_times(stream, points_);
}

Result<void> DeviceUnifiedCfm::estimate_velocity(CommandStream& stream, const Activations& x, double t, double dt,
                                                 double cfg, const Activations& guided,
                                                 const std::optional<GuidedStep::Update>& update) {
    // Doubles are compared exactly, so t and dt must equal the values given to prepare_times.
    const auto found = std::find(points_.begin(), points_.end(), key(t, dt));
    if (found == points_.end())
        return std::unexpected(VoxCpmError::other(
            fmt::format("guided velocity at t={} dt={}: no time token was prepared for it", t, dt)));
    const auto point = static_cast<std::uint32_t>(found - points_.begin());
    if (auto ran = estimator_.forward(stream, point, x); !ran) return ran;
    record_guided_step(stream, GuidedStep{.velocity = estimator_.velocity(),
                                          .batch = estimator_.batch(),
                                          .frames = estimator_.frames(),
                                          .features = estimator_.features(),
                                          .cfg = cfg,
                                          .guided = guided,
                                          .update = update});
    return {};
}

}  // namespace tessalin::vulkan
