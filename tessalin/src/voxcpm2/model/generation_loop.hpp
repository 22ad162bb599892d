#pragma once

// The autoregressive generation loop, for every device (generation_device.hpp): the host's part
// of the prefill, then per step the cancel poll, the progress report, the patch (started,
// solved and kept by the device), the stop logits queued and read back in groups at the stop
// checks, and the language models' update; then the lengths, the "[profile]" summary under
// VOXCPM_PROFILE and the latents of the kept patches.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "error/voxcpm_error.hpp"
#include "platform/environment.hpp"
#include "voxcpm2/model/generate.hpp"
#include "voxcpm2/model/generation_device.hpp"
#include "voxcpm2/model/generation_lines.hpp"
#include "voxcpm2/model/loop_knobs.hpp"
#include "voxcpm2/model/patch_solver_loop.hpp"
#include "voxcpm2/model/prefill_plan.hpp"
#include "voxcpm2/model/sampler_knobs.hpp"
#include "voxcpm2/model/stop_tracker.hpp"
#include "voxcpm2/model/time_schedule.hpp"
#include "voxcpm2/wrapper/progress_tracker.hpp"

namespace tessalin {

namespace generation_detail {

using Clock = std::chrono::steady_clock;

inline std::uint64_t nanoseconds_between(Clock::time_point from, Clock::time_point to) {
    if (to < from) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
}

// The totals of the "[profile]" summary.
struct Profile {
    std::uint64_t steps = 0;
    unsigned __int128 dit_and_stop = 0;
    unsigned __int128 lm_tail = 0;

    void write() const {
        if (steps == 0) return;
        std::fputs(generation_profile_line(steps, dit_and_stop, lm_tail).c_str(), stderr);
        std::fflush(stderr);
    }
};

inline VoxCpmError stop_head_not_finite() {
    return VoxCpmError::other(
        "the stop head produced values that are not finite numbers; the checkpoint may be damaged");
}

}  // namespace generation_detail

// Generates latent patches for a batch of prompts on the device that `make_device` makes from the
// call's time schedule and sampler knobs (a callable (const TimeSchedule&, const SamplerKnobs&)
// returning Result<G> for a GenerationDevice G): the prefill, then one patch per step and sequence
// until every sequence's stop head has said stop or the step bound is reached. `cancel` is asked
// before every step (Cancelled when it says so); `progress` hears the seconds of audio generated
// so far; `prefill_lengths` gives the real length of each row of a right-padded batch.
template <class MakeDevice>
Result<GenerateOutput> generate_on(MakeDevice&& make_device, const ModelInputs& inputs, const GenerateSettings& settings,
                                   const CancelPoller& cancel, ProgressTracker* progress,
                                   const std::optional<std::vector<std::uint64_t>>& prefill_lengths) {
    using Made = std::invoke_result_t<MakeDevice&, const TimeSchedule&, const SamplerKnobs&>;
    using Device = typename Made::value_type;
    static_assert(GenerationDevice<Device>, "the factory must make a GenerationDevice");
    using generation_detail::Clock;
    using generation_detail::nanoseconds_between;

    const SamplerKnobs& sampler = shared_sampler_knobs();
    auto schedule = time_schedule(sampler, settings.solver_steps);
    if (!schedule) return std::unexpected(schedule.error());
    Made made = make_device(*schedule, sampler);
    if (!made) return std::unexpected(std::move(made.error()));
    Device& device = *made;

    const auto token_sizes = inputs.text_tokens.sizes();
    auto plan = plan_prefill(std::span<const std::int64_t>(token_sizes.data(), token_sizes.size()), settings.max_steps,
                             device.config().max_length, prefill_lengths);
    if (!plan) return std::unexpected(std::move(plan.error()));
    if (auto fits = device.check_memory(*plan); !fits) return std::unexpected(std::move(fits.error()));
    if (auto filled = device.prefill(inputs, *plan); !filled) return std::unexpected(std::move(filled.error()));

    const LoopKnobs knobs = LoopKnobs::from_env();
    const std::uint64_t bound = knobs.step_bound(settings.max_steps);
    const std::uint64_t min_len = knobs.min_length(settings.min_steps, settings.max_steps);
    StopTracker stops(static_cast<std::size_t>(plan->batch), settings.max_steps, bound, min_len, knobs.stop_every);
    generation_detail::Profile profile;
    std::uint64_t generated = 0;

    for (std::uint64_t step = 0; step < bound; ++step) {
        if (cancel && cancel()) return std::unexpected(VoxCpmError::cancelled());
        if (progress != nullptr) progress->advance(stops.running());
        std::optional<Clock::time_point> t0;
        std::optional<Clock::time_point> t1;
        if (knobs.profile) t0 = Clock::now();

        // VOXCPM_Z_ZERO is read anew for every patch.
        const bool zero_start = platform::environment_text("VOXCPM_Z_ZERO").has_value();
        if (auto begun = device.begin_patch(zero_start); !begun) return std::unexpected(std::move(begun.error()));
        if (auto solved = solve_patch_on(device.solver(), *schedule, sampler); !solved)
            return std::unexpected(std::move(solved.error()));
        if (auto kept = device.finish_patch(); !kept) return std::unexpected(std::move(kept.error()));
        ++generated;
        if (auto queued = device.queue_stop_logits(step); !queued) return std::unexpected(std::move(queued.error()));
        if (knobs.profile) {
            if (auto waited = device.wait_for_patch(); !waited) return std::unexpected(std::move(waited.error()));
            t1 = Clock::now();
        }

        const StopTracker::QueueUpdate update = stops.after_step(step);
        if (update.emptied) {
            auto decisions = device.read_stop_decisions(update.readable);
            if (!decisions) return std::unexpected(std::move(decisions.error()));
            const std::size_t batch = static_cast<std::size_t>(plan->batch);
            for (std::size_t i = 0; i < update.readable.size(); ++i) {
                const std::span<const std::int64_t> row(decisions->data() + i * batch, batch);
                if (!stops.record(update.readable[i], row))
                    return std::unexpected(generation_detail::stop_head_not_finite());
            }
            if (stops.all_finished()) {
                if (t0 && t1) {
                    profile.dit_and_stop += nanoseconds_between(*t0, *t1);
                    ++profile.steps;
                }
                break;
            }
        }

        if (auto advanced = device.advance_language_models(); !advanced)
            return std::unexpected(std::move(advanced.error()));
        if (t0 && t1) {
            if (auto waited = device.wait_for_language_models(); !waited)
                return std::unexpected(std::move(waited.error()));
            const auto t2 = Clock::now();
            profile.dit_and_stop += nanoseconds_between(*t0, *t1);
            profile.lm_tail += nanoseconds_between(*t1, t2);
            ++profile.steps;
        }
        if (auto ended = device.end_step(); !ended) return std::unexpected(std::move(ended.error()));
    }

    std::vector<std::uint64_t> lengths = stops.lengths(generated);
    const std::uint64_t kept = std::max<std::uint64_t>(*std::max_element(lengths.begin(), lengths.end()), 1);
    if (knobs.profile) profile.write();
    // A step bound of 0 generates nothing; the caller sees no frames rather than a failure.
    auto latents = device.latents(std::min(kept, generated));
    if (!latents) return std::unexpected(std::move(latents.error()));
    return GenerateOutput{std::move(*latents), std::move(lengths)};
}

}  // namespace tessalin
