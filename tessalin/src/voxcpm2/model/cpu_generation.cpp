/*
 * Implements the CPU generation device. prefill creates the GenerationState that every later call
 * reads through state_, so it must run first. Within a step, begin_patch hands the hidden states
 * and the previous patch to the solver. finish_patch then takes the solved patch as the new
 * condition and records it, and queue_stop_logits stores stop logits from the current lm_hidden,
 * tagged with their step. advance_language_models feeds the new patch through the encoder and both
 * language models. read_stop_decisions resolves queued logits, and latents joins the recorded
 * patches.
 */
#include "voxcpm2/model/cpu_generation.hpp"

#include "minicpm4/primitives.hpp"
#include "voxcpm2/model/stop_tracker.hpp"
#include "voxcpm2/model/voxcpm2_model.hpp"

namespace tessalin {

CpuGeneration::CpuGeneration(const VoxCpm2Model& model, const TimeSchedule& schedule, const SamplerKnobs& knobs,
                             double guidance_scale)
    : model_(model), solver_(model, schedule, knobs, guidance_scale) {}

const VoxCpm2Config& CpuGeneration::config() const { return model_.config; }

// The device and dtype are taken from the enc_to_lm_proj weight, where the model's modules live.
Result<void> CpuGeneration::check_memory(const PrefillPlan& plan) {
    const torch::Tensor& weight = model_.enc_to_lm_proj->weight;
    return check_cpu_generation_memory(model_, plan, ComputeDevice{weight.device(), weight.scalar_type()});
}

Result<void> CpuGeneration::prefill(const ModelInputs& inputs, const PrefillPlan& plan) {
    auto state = prefill_on_cpu(model_, inputs, plan);
    if (!state) return std::unexpected(std::move(state.error()));
    state_.emplace(std::move(*state));
    return {};
}

Result<void> CpuGeneration::begin_patch(bool zero_start) {
    return solver_.begin(state_->lm_hidden, state_->res_hidden, state_->prefix_cond, zero_start);
}

Result<void> CpuGeneration::finish_patch() {
    state_->prefix_cond = solver_.patch();
    patches_.push_back(state_->prefix_cond.unsqueeze(1));
    return {};
}

// The logits reflect lm_hidden as it is at the time of the call, before advance_language_models
// replaces it.
Result<void> CpuGeneration::queue_stop_logits(std::uint64_t step) {
    pending_logits_.push_back(model_.stop_head->forward(tessalin::silu(model_.stop_proj->forward(state_->lm_hidden))));
    pending_steps_.push_back(step);
    return {};
}

// Results follow the order of `steps`. A step that was never queued adds nothing, and one queued
// twice adds twice. Every pending entry is dropped, including unrequested ones. The output is flat
// and step-major: steps {3, 5} with B = 2 give step 3 b0, step 3 b1, step 5 b0, step 5 b1. A row
// with any non-finite logit becomes StopTracker::kNotFinite; otherwise it takes the argmax of its
// two logits.
Result<std::vector<std::int64_t>> CpuGeneration::read_stop_decisions(std::span<const std::uint64_t> steps) {
    std::vector<torch::Tensor> wanted;
    for (std::uint64_t step : steps)
        for (std::size_t i = 0; i < pending_steps_.size(); ++i)
            if (pending_steps_[i] == step) wanted.push_back(pending_logits_[i]);
    pending_logits_.clear();
    pending_steps_.clear();
    if (wanted.empty()) return std::vector<std::int64_t>{};
    // One read-back for all of them: [steps, B, 2] -> [steps, B].
    const torch::Tensor stacked = torch::stack(wanted);
    const torch::Tensor decisions =
        torch::where(torch::isfinite(stacked).all(2), stacked.argmax(2), StopTracker::kNotFinite)
            .to(torch::kCPU, torch::kInt64)
            .contiguous();
    const std::int64_t* first = decisions.data_ptr<std::int64_t>();
    return std::vector<std::int64_t>(first, first + decisions.numel());
}

// The last patch [B, P, D] is encoded as a one-frame sequence and projected to LM width. The base
// LM then steps at its cache's next position, and the FSQ layer gives lm_hidden. The residual LM's
// input is lm_hidden and the projected patch, concatenated on dim 1 and fused. Any cache-position
// or forward failure is returned at once.
Result<void> CpuGeneration::advance_language_models() {
    GenerationState& state = *state_;
    auto encoded = model_.feat_encoder->forward(state.prefix_cond.unsqueeze(1));
    if (!encoded) return std::unexpected(encoded.error());
    const torch::Tensor curr = model_.enc_to_lm_proj->forward(*encoded).squeeze(1);
    auto position = state.base_cache.next_position();
    if (!position) return std::unexpected(position.error());
    auto base = model_.base_lm->forward_step(curr, *position, state.base_cache.layers(), state.padding_mask);
    if (!base) return std::unexpected(base.error());
    state.lm_hidden = model_.fsq_layer->forward(*base);
    const torch::Tensor residual_input = model_.fusion_concat_proj->forward(torch::cat({state.lm_hidden, curr}, 1));
    auto residual_position = state.residual_cache.next_position();
    if (!residual_position) return std::unexpected(residual_position.error());
    auto residual = model_.residual_lm->forward_step(residual_input, *residual_position, state.residual_cache.layers(),
                                                     state.padding_mask);
    if (!residual) return std::unexpected(residual.error());
    state.res_hidden = std::move(*residual);
    return {};
}

// Reads one element, so it requires a non-empty patch.
Result<void> CpuGeneration::wait_for_patch() {
    (void)state_->prefix_cond[0][0][0].item<float>();
    return {};
}

Result<void> CpuGeneration::wait_for_language_models() {
    (void)state_->res_hidden[0][0].item<float>();
    return {};
}

// `patches` must not exceed the number recorded. cat gives [B, T, P, D]; the two transposes give
// [B, D, T, P], and the reshape flattens T and P. For example, with P = 4, frame 1 of patch 2
// lands at column 9. A request for zero patches gives an empty time axis.
Result<torch::Tensor> CpuGeneration::latents(std::uint64_t patches) const {
    const torch::Tensor& last = state_->prefix_cond;
    const std::int64_t batch = last.size(0);
    const std::int64_t patch_size = last.size(1);
    const std::int64_t feat_dim = last.size(2);
    if (patches == 0) return torch::zeros({batch, feat_dim, 0}, last.options());
    const std::vector<torch::Tensor> kept(patches_.begin(), patches_.begin() + static_cast<std::ptrdiff_t>(patches));
    return torch::cat(kept, 1)
        .transpose(1, 3)
        .transpose(2, 3)
        .reshape({batch, feat_dim, static_cast<std::int64_t>(patches) * patch_size});
}

// Checks at compile time that this class satisfies the GenerationDevice concept.
static_assert(GenerationDevice<CpuGeneration>);

}  // namespace tessalin
