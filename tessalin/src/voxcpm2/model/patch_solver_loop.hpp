#pragma once

// The flow-matching solver's loop over one patch, for every device: the intervals of the time
// schedule from t = 1 (noise) towards t = 0 (speech), one guided velocity per evaluated interval
// (two with the midpoint integrator), the Euler, midpoint or Adams-Bashforth update, and the
// "[vnorm]" line of every evaluated interval under VOXCPM_LOG_VNORM. The scalars are computed
// here in 64-bit floats; the device applies them to its values (generation_device.hpp).

#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>

#include "error/voxcpm_error.hpp"
#include "voxcpm2/model/generation_device.hpp"
#include "voxcpm2/model/generation_lines.hpp"
#include "voxcpm2/model/sampler_knobs.hpp"
#include "voxcpm2/model/time_schedule.hpp"

namespace tessalin {

// Solves the patch the device has started. The previous velocity of the Adams-Bashforth step
// starts afresh with every patch, so the first evaluated interval of a patch is an Euler step.
template <PatchSolverDevice S>
Result<void> solve_patch_on(S& solver, const TimeSchedule& schedule, const SamplerKnobs& knobs) {
    struct Previous {
        typename S::Velocity v;
        double dt = 0.0;
    };
    std::optional<Previous> previous;
    const bool euler = knobs.solver == OdeSolver::Euler;
    for (const SolverInterval& interval : solver_intervals(schedule)) {
        if (!interval.evaluates) continue;
        const double t = interval.t;
        const double dt = interval.dt;
        auto v = solver.velocity(PatchPoint::State, t, dt, /*euler_step=*/euler);
        if (!v) return std::unexpected(std::move(v.error()));
        if (knobs.log_vnorm) {
            auto mean_v = solver.mean_magnitude(*v);
            if (!mean_v) return std::unexpected(std::move(mean_v.error()));
            Result<float> mean_dv = std::nanf("");
            if (previous) mean_dv = solver.mean_difference(*v, previous->v);
            if (!mean_dv) return std::unexpected(std::move(mean_dv.error()));
            std::fputs(vnorm_line(interval.k, t, dt, *mean_v, *mean_dv).c_str(), stderr);
        }
        if (knobs.solver == OdeSolver::Midpoint) {
            if (auto mid = solver.to_midpoint(*v, 0.5 * dt); !mid) return mid;
            auto u = solver.velocity(PatchPoint::Midpoint, dt * (-0.5) + t, dt, /*euler_step=*/false);
            if (!u) return std::unexpected(std::move(u.error()));
            if (auto stepped = solver.step(*u, dt); !stepped) return stepped;
        } else if (knobs.solver == OdeSolver::Ab2) {
            if (previous && previous->dt > 0.0) {
                auto u = solver.extrapolate(*v, previous->v, dt / (previous->dt + previous->dt));
                if (!u) return std::unexpected(std::move(u.error()));
                if (auto stepped = solver.step(*u, dt); !stepped) return stepped;
            } else if (auto stepped = solver.step(*v, dt); !stepped) {
                return stepped;
            }
        }
        previous = Previous{std::move(*v), dt};
    }
    return {};
}

}  // namespace tessalin
