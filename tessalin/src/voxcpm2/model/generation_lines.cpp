/*
 * Formats the two diagnostic lines: vnorm_line writes one solver interval's scalars through fixed,
 * and generation_profile_line turns nanosecond totals into milliseconds, in total and per profiled
 * step.
 */
#include "voxcpm2/model/generation_lines.hpp"

#include <cmath>

#include <fmt/format.h>

namespace tessalin {

namespace {

std::string fixed(double value, int digits) {
    // Non-finite values get their own spelling, so the NaN mean_dv of a patch's first interval
    // prints as NaN.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    return fmt::format("{:.{}f}", value, digits);
}

}  // namespace

std::string vnorm_line(std::uint64_t step, double t, double dt, float mean_v, float mean_dv) {
    return fmt::format("[vnorm] step={} t={} dt={} mean|v|={} mean|dv|={}\n", step, fixed(t, 4), fixed(dt, 4),
                       fixed(mean_v, 5), fixed(mean_dv, 5));
}

std::string generation_profile_line(std::uint64_t steps, unsigned __int128 dit_and_stop_ns,
                                    unsigned __int128 lm_tail_ns) {
    // Example: 2,500,000 ns is 2.5 ms, and over 10 steps that is 0.25 ms each; Profile::write
    // calls this only when steps is above zero, so count is never zero here.
    const double dit_ms = static_cast<double>(dit_and_stop_ns) / 1000000.0;
    const double lm_ms = static_cast<double>(lm_tail_ns) / 1000000.0;
    const double count = static_cast<double>(steps);
    return fmt::format("[profile] AR steps={} dit+stop={:.1f}ms lm_tail={:.1f}ms avg_per_step: dit+stop={:.2f}ms lm={:.2f}ms\n",
                       steps, dit_ms, lm_ms, dit_ms / count, lm_ms / count);
}

}  // namespace tessalin
