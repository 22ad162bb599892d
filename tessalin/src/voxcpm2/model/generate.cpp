#include "voxcpm2/model/generate.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include <fmt/format.h>
#include <torch/types.h>

#include "error/guard.hpp"
#include "minicpm4/primitives.hpp"
#include "voxcpm2/model/generation_state.hpp"
#include "voxcpm2/model/loop_knobs.hpp"
#include "voxcpm2/model/patch_solver.hpp"
#include "voxcpm2/model/sampler_knobs.hpp"
#include "voxcpm2/model/stop_tracker.hpp"
#include "voxcpm2/model/time_schedule.hpp"
#include "voxcpm2/model/voxcpm2_model.hpp"

namespace tessalin {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t nanoseconds_between(Clock::time_point from, Clock::time_point to) {
    if (to < from) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
}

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

// Reads back the stop decisions of `steps` (whose logits [B, 2] wait in `logits`, in step
// order) in one transfer and records them. A tie of the two logits does not stop. Logits that
// are not finite numbers (a damaged checkpoint) for a sequence still running are an error:
// they would never say stop, and the sequence would run to the step limit.
Result<void> read_stops(const std::vector<std::uint64_t>& steps, std::vector<torch::Tensor>& logits,
                        std::vector<std::uint64_t>& logit_steps, StopTracker& tracker) {
    std::vector<torch::Tensor> wanted;
    for (std::uint64_t step : steps)
        for (std::size_t i = 0; i < logit_steps.size(); ++i)
            if (logit_steps[i] == step) wanted.push_back(logits[i]);
    logits.clear();
    logit_steps.clear();
    if (wanted.empty()) return {};
    const torch::Tensor stacked = torch::stack(wanted);  // [steps, B, 2]
    const torch::Tensor decisions =
        torch::where(torch::isfinite(stacked).all(2), stacked.argmax(2), StopTracker::kNotFinite)
            .to(torch::kCPU, torch::kInt64)
            .contiguous();
    const std::int64_t batch = decisions.size(1);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const bool readable = tracker.record(
            steps[i], std::span<const std::int64_t>(decisions.data_ptr<std::int64_t>() + i * batch,
                                                    static_cast<std::size_t>(batch)));
        if (!readable)
            return std::unexpected(VoxCpmError::other(
                "the stop head produced values that are not finite numbers; the checkpoint may be damaged"));
    }
    return {};
}

Result<GenerateOutput> run_generation(const VoxCpm2Model& model, const ModelInputs& inputs,
                                      const GenerateSettings& settings, const CancelPoller& cancel,
                                      ProgressTracker* progress,
                                      const std::optional<std::vector<std::uint64_t>>& prefill_lengths) {
    c10::InferenceMode inference;
    const SamplerKnobs& sampler = shared_sampler_knobs();
    auto schedule = time_schedule(sampler, settings.solver_steps);
    if (!schedule) return std::unexpected(schedule.error());

    auto prepared = prefill(model, inputs, settings.max_steps, prefill_lengths);
    if (!prepared) return std::unexpected(prepared.error());
    GenerationState& state = *prepared;
    const LoopKnobs knobs = LoopKnobs::from_env();
    const std::uint64_t bound = knobs.step_bound(settings.max_steps);
    const std::uint64_t min_len = knobs.min_length(settings.min_steps, settings.max_steps);

    const std::size_t batch = static_cast<std::size_t>(state.lm_hidden.size(0));
    StopTracker stops(batch, settings.max_steps, bound, min_len, knobs.stop_every);
    std::vector<torch::Tensor> pending_logits;  // of the steps the tracker keeps queued
    std::vector<std::uint64_t> pending_steps;
    std::vector<torch::Tensor> patches;
    Profile profile;
    PatchSolver solver(model, *schedule, sampler, settings.guidance_scale);

    for (std::uint64_t step = 0; step < bound; ++step) {
        if (cancel && cancel()) return std::unexpected(VoxCpmError::cancelled());
        if (progress != nullptr) progress->advance(stops.running());
        std::optional<Clock::time_point> t0;
        std::optional<Clock::time_point> t1;
        if (knobs.profile) t0 = Clock::now();

        auto patch = solver.solve(state.lm_hidden, state.res_hidden, state.prefix_cond);
        if (!patch) return std::unexpected(patch.error());
        state.prefix_cond = *patch;
        patches.push_back(patch->unsqueeze(1));
        pending_logits.push_back(model.stop_head->forward(tessalin::silu(model.stop_proj->forward(state.lm_hidden))));
        pending_steps.push_back(step);
        if (knobs.profile) {
            (void)(*patch)[0][0][0].item<float>();
            t1 = Clock::now();
        }

        const StopTracker::QueueUpdate update = stops.after_step(step);
        if (update.emptied) {
            if (auto read = read_stops(update.readable, pending_logits, pending_steps, stops); !read)
                return std::unexpected(read.error());
            if (stops.all_finished()) {
                if (t0 && t1) {
                    profile.dit_and_stop += nanoseconds_between(*t0, *t1);
                    ++profile.steps;
                }
                break;
            }
        }

        auto encoded = model.feat_encoder->forward(patch->unsqueeze(1));
        if (!encoded) return std::unexpected(encoded.error());
        const torch::Tensor curr = model.enc_to_lm_proj->forward(*encoded).squeeze(1);
        auto position = state.base_cache.next_position();
        if (!position) return std::unexpected(position.error());
        auto base = model.base_lm->forward_step(curr, *position, state.base_cache.layers(), state.padding_mask);
        if (!base) return std::unexpected(base.error());
        state.lm_hidden = model.fsq_layer->forward(*base);
        const torch::Tensor residual_input =
            model.fusion_concat_proj->forward(torch::cat({state.lm_hidden, curr}, 1));
        auto residual_position = state.residual_cache.next_position();
        if (!residual_position) return std::unexpected(residual_position.error());
        auto residual = model.residual_lm->forward_step(residual_input, *residual_position,
                                                        state.residual_cache.layers(), state.padding_mask);
        if (!residual) return std::unexpected(residual.error());
        state.res_hidden = std::move(*residual);
        if (t0 && t1) {
            (void)state.res_hidden[0][0].item<float>();
            const auto t2 = Clock::now();
            profile.dit_and_stop += nanoseconds_between(*t0, *t1);
            profile.lm_tail += nanoseconds_between(*t1, t2);
            ++profile.steps;
        }
    }

    const std::uint64_t generated = patches.size();
    std::vector<std::uint64_t> lengths = stops.lengths(generated);
    const std::uint64_t kept = std::max<std::uint64_t>(*std::max_element(lengths.begin(), lengths.end()), 1);
    if (generated >= kept) patches.resize(kept);
    if (knobs.profile) profile.write();

    const std::int64_t feat_dim = state.prefix_cond.size(2);
    if (patches.empty()) {
        // A step bound of 0 generates nothing; the caller sees no frames rather than a failure.
        return GenerateOutput{torch::zeros({static_cast<std::int64_t>(batch), feat_dim, 0}, state.prefix_cond.options()),
                              std::move(lengths)};
    }
    const std::int64_t patch_size = state.prefix_cond.size(1);
    const torch::Tensor latents = torch::cat(patches, 1)
                                      .transpose(1, 3)
                                      .transpose(2, 3)
                                      .reshape({static_cast<std::int64_t>(batch), feat_dim,
                                                static_cast<std::int64_t>(patches.size()) * patch_size});
    return GenerateOutput{latents, std::move(lengths)};
}

}  // namespace

std::string generation_profile_line(std::uint64_t steps, unsigned __int128 dit_and_stop_ns,
                                    unsigned __int128 lm_tail_ns) {
    const double dit_ms = static_cast<double>(dit_and_stop_ns) / 1000000.0;
    const double lm_ms = static_cast<double>(lm_tail_ns) / 1000000.0;
    const double count = static_cast<double>(steps);
    return fmt::format("[profile] AR steps={} dit+stop={:.1f}ms lm_tail={:.1f}ms avg_per_step: dit+stop={:.2f}ms lm={:.2f}ms\n",
                       steps, dit_ms, lm_ms, dit_ms / count, lm_ms / count);
}

Result<GenerateOutput> VoxCpm2Model::generate(const ModelInputs& inputs, const GenerateSettings& settings,
                                              const CancelPoller& cancel, ProgressTracker* progress,
                                              std::optional<std::vector<std::uint64_t>> prefill_lengths) const {
    return guard_library_call("generating speech", [&] {
        return run_generation(*this, inputs, settings, cancel, progress, prefill_lengths);
    });
}

}  // namespace tessalin
