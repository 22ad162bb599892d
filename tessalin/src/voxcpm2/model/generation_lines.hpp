#pragma once

// The diagnostic lines of the generation loop, written to standard error when their knobs are
// set: the solver's "[vnorm]" line (VOXCPM_LOG_VNORM) and the loop's "[profile]" summary
// (VOXCPM_PROFILE).

#include <cstdint>
#include <string>

namespace tessalin {

// The "[vnorm] ..." line of one evaluated interval; mean_dv is NaN for the first of a patch.
std::string vnorm_line(std::uint64_t step, double t, double dt, float mean_v, float mean_dv);

// The summary line VOXCPM_PROFILE writes after a generation: profiled steps, the time of the
// solver with the stop head and of the language-model updates, in total and per step.
std::string generation_profile_line(std::uint64_t steps, unsigned __int128 dit_and_stop_ns,
                                    unsigned __int128 lm_tail_ns);

}  // namespace tessalin
