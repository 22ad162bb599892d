/*
 * Reads the loop settings through an environment lookup. parse_knob_count accepts only a plain
 * unsigned count. from_env turns the counts into a stop interval of at least 1 and an optional
 * forced length. step_bound and min_length apply the forced length, capped at max_steps.
 */
#include "voxcpm2/model/loop_knobs.hpp"

#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>

namespace tessalin {

std::optional<std::uint64_t> parse_knob_count(std::string_view text) {
    // Only one '+' is removed, so "++1" fails the digit check.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits alone can still exceed 64 bits, and from_chars reports that as out of range.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;  // above 2^64 - 1
    return value;
}

LoopKnobs LoopKnobs::from_env(const platform::EnvironmentLookup& lookup) {
    LoopKnobs knobs;
    knobs.profile = lookup("VOXCPM_PROFILE").has_value();
    const auto count = [&](const char* name) -> std::optional<std::uint64_t> {
        const auto text = lookup(name);
        return text ? parse_knob_count(*text) : std::nullopt;
    };
    const auto stop_every = count("VOXCPM_STOP_EVERY");
    // A value of 0 becomes 1. An unparseable value counts as unset, so the default applies: 4, or
    // 1 under profiling.
    knobs.stop_every = stop_every ? std::max<std::uint64_t>(*stop_every, 1) : (knobs.profile ? 1 : 4);
    knobs.force_len = count("VOXCPM_FORCE_LEN");
    return knobs;
}

std::uint64_t LoopKnobs::step_bound(std::uint64_t max_steps) const {
    return force_len ? std::min(*force_len, max_steps) : max_steps;
}

// A forced length replaces min_steps entirely. With max_steps 500, force_len 10 gives 10 and
// force_len 900 gives 500.
std::uint64_t LoopKnobs::min_length(std::uint64_t min_steps, std::uint64_t max_steps) const {
    return force_len ? std::min(*force_len, max_steps) : min_steps;
}

}  // namespace tessalin
