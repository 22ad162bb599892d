#pragma once

// The time points the flow-matching solver visits for one patch, and the flow time and step
// size of each of its intervals. Host arithmetic only.

#include <cstdint>
#include <vector>

#include "error/voxcpm_error.hpp"
#include "voxcpm2/model/sampler_knobs.hpp"

namespace tessalin {

struct TimeSchedule {
    std::vector<float> points;          // normally falling from 1 to 0
    std::uint64_t zero_init_steps = 1;  // leading intervals that leave the patch unchanged
};

// VOXCPM_SCHEDULE as given (zero-init 1), else the warped uniform schedule of `solver_steps`
// intervals with the knobs' sway. Fewer than two points cannot be solved: an InvalidConfig
// error that names the setting responsible (VOXCPM_SCHEDULE, or solver_steps of 0).
Result<TimeSchedule> time_schedule(const SamplerKnobs& knobs, std::uint64_t solver_steps);

// One interval k (1-based) of a schedule: the flow time and step size the solver uses there,
// and whether it evaluates the velocity (false for the zero-init intervals).
struct SolverInterval {
    std::uint64_t k = 0;
    double t = 0.0;
    double dt = 0.0;
    bool evaluates = false;
};

// The m - 1 intervals of a schedule of m >= 2 points, in order.
std::vector<SolverInterval> solver_intervals(const TimeSchedule& schedule);

}  // namespace tessalin
