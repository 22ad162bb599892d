#pragma once

// The settings of one generation call, read from VOXCPM_PROFILE, VOXCPM_STOP_EVERY and
// VOXCPM_FORCE_LEN when the call starts.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/environment.hpp"

namespace tessalin {

// A count as the knobs write it: an optional single '+' followed by one or more ASCII digits
// whose number fits 64 bits unsigned; none for anything else.
std::optional<std::uint64_t> parse_knob_count(std::string_view text);

struct LoopKnobs {
    bool profile = false;                  // VOXCPM_PROFILE set (any value, the empty one included)
    std::uint64_t stop_every = 4;          // at least 1; default 4, or 1 with profile
    std::optional<std::uint64_t> force_len;  // VOXCPM_FORCE_LEN

    static LoopKnobs from_env(const platform::EnvironmentLookup& lookup);
    static LoopKnobs from_env() { return from_env(platform::process_environment()); }

    // The step bound and the minimum length of a call with `min_steps` and `max_steps`:
    // both min(force_len, max_steps) under VOXCPM_FORCE_LEN, else max_steps and min_steps.
    std::uint64_t step_bound(std::uint64_t max_steps) const;
    std::uint64_t min_length(std::uint64_t min_steps, std::uint64_t max_steps) const;
};

}  // namespace tessalin
