#include "voxcpm2/model/sampler_knobs.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "text/white_space.hpp"
#include "voxcpm2/model/knob_number.hpp"

namespace tessalin {

namespace {

// Comma-separated numbers, each trimmed of white space; pieces that are no number are skipped.
// A list written rising (last point above the first) is turned round, so the solver always
// starts from its first point.
std::vector<float> parse_schedule(std::string_view text) {
    std::vector<float> points;
    for (std::size_t start = 0;;) {
        const std::size_t comma = text.find(',', start);
        const std::string_view piece = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
        if (const auto value = parse_knob_float(trim_unicode_whitespace(piece))) points.push_back(*value);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (!points.empty() && points.back() > points.front()) std::reverse(points.begin(), points.end());
    return points;
}

OdeSolver solver_named(const std::optional<std::string>& name) {
    if (name == "midpoint") return OdeSolver::Midpoint;
    if (name == "ab2") return OdeSolver::Ab2;
    return OdeSolver::Euler;
}

}  // namespace

SamplerKnobs SamplerKnobs::from_env(const platform::EnvironmentLookup& lookup) {
    SamplerKnobs knobs;
    if (const auto schedule = lookup("VOXCPM_SCHEDULE")) knobs.schedule = parse_schedule(*schedule);
    if (const auto sway = lookup("VOXCPM_SWAY")) knobs.sway = parse_knob_double(*sway).value_or(1.0);
    knobs.solver = solver_named(lookup("VOXCPM_SOLVER"));
    knobs.log_vnorm = lookup("VOXCPM_LOG_VNORM").has_value();
    return knobs;
}

const SamplerKnobs& shared_sampler_knobs() {
    // Initialised once, by the first caller; concurrent first callers wait for it.
    static const SamplerKnobs knobs = SamplerKnobs::from_env();
    return knobs;
}

}  // namespace tessalin
