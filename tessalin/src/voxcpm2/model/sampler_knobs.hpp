#pragma once

// The solver settings of the generation loop, read once per process from VOXCPM_SCHEDULE,
// VOXCPM_SWAY, VOXCPM_SOLVER and VOXCPM_LOG_VNORM.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/environment.hpp"

namespace tessalin {

// The integrator of each solver step.
enum class OdeSolver : std::uint8_t { Euler = 0, Ab2 = 1, Midpoint = 2 };

struct SamplerKnobs {
    std::optional<std::vector<float>> schedule;  // VOXCPM_SCHEDULE, in visiting order; absent when unset
    double sway = 1.0;                           // VOXCPM_SWAY
    bool log_vnorm = false;                      // VOXCPM_LOG_VNORM set to anything
    OdeSolver solver = OdeSolver::Euler;         // VOXCPM_SOLVER: "midpoint", "ab2", else Euler

    // Never fails: every unusable value falls back to the default above.
    static SamplerKnobs from_env(const platform::EnvironmentLookup& lookup);
    static SamplerKnobs from_env() { return from_env(platform::process_environment()); }
};

// The knobs of this process: read from the environment by the first caller, fixed afterwards.
const SamplerKnobs& shared_sampler_knobs();

}  // namespace tessalin
