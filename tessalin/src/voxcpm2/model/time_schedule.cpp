#include "voxcpm2/model/time_schedule.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace tessalin {

namespace {

constexpr double half_pi = 1.5707963267948966;

// The uniform schedule from 1 to 0 over n intervals, warped by the sway: each point y becomes
// y + sway * (y - 1 + cos(pi/2 * y)), which keeps both ends and, for a positive sway, moves
// the inner points towards 1. Computed in doubles, stored as floats.
std::vector<float> warped_schedule(std::uint64_t n, double sway) {
    const double step = 1.0 / static_cast<double>(n);
    std::vector<float> points;
    points.reserve(n + 1);
    for (std::uint64_t i = 0; i <= n; ++i) {
        const auto uniform = static_cast<float>(1.0 - static_cast<double>(i) * step);
        const double y = uniform;
        points.push_back(static_cast<float>(y + sway * (y + (-1.0 + std::cos(half_pi * y)))));
    }
    return points;
}

}  // namespace

Result<TimeSchedule> time_schedule(const SamplerKnobs& knobs, std::uint64_t solver_steps) {
    if (knobs.schedule) {
        if (knobs.schedule->size() < 2)
            return std::unexpected(VoxCpmError::invalid_config(
                fmt::format("VOXCPM_SCHEDULE needs at least two time points, it gives {}", knobs.schedule->size())));
        return TimeSchedule{*knobs.schedule, 1};
    }
    if (solver_steps == 0)
        return std::unexpected(VoxCpmError::invalid_config("solver_steps must be at least 1, it is 0"));
    TimeSchedule schedule{warped_schedule(solver_steps, knobs.sway), 1};
    const double points = static_cast<double>(schedule.points.size());
    schedule.zero_init_steps = static_cast<std::uint64_t>(std::max(0.04 * points, 1.0));
    return schedule;
}

std::vector<SolverInterval> solver_intervals(const TimeSchedule& schedule) {
    const std::vector<float>& points = schedule.points;
    std::vector<SolverInterval> intervals;
    if (points.size() < 2) return intervals;
    const std::uint64_t m = points.size();
    intervals.reserve(m - 1);
    double t = points[0];
    double dt = static_cast<float>(points[0] - points[1]);
    for (std::uint64_t k = 1; k < m; ++k) {
        intervals.push_back({k, t, dt, k > schedule.zero_init_steps});
        t = t - dt;
        if (k < m - 1) dt = t - static_cast<double>(points[k + 1]);
    }
    return intervals;
}

}  // namespace tessalin
