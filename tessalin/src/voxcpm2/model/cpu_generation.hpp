#pragma once

// The CPU's GenerationDevice (generation_device.hpp): the model tree's own modules on the
// host, torch tensors throughout. Nothing is queued, so the waits and the end of a step cost
// nothing.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <torch/types.h>

#include "error/voxcpm_error.hpp"
#include "voxcpm2/model/generation_state.hpp"
#include "voxcpm2/model/patch_solver.hpp"

namespace tessalin {

class VoxCpm2Model;

class CpuGeneration {
public:
    CpuGeneration(const VoxCpm2Model& model, const TimeSchedule& schedule, const SamplerKnobs& knobs,
                  double guidance_scale);

    const VoxCpm2Config& config() const;
    Result<void> check_memory(const PrefillPlan& plan);
    Result<void> prefill(const ModelInputs& inputs, const PrefillPlan& plan);
    Result<void> begin_patch(bool zero_start);
    PatchSolver& solver() { return solver_; }
    Result<void> finish_patch();
    Result<void> queue_stop_logits(std::uint64_t step);
    Result<std::vector<std::int64_t>> read_stop_decisions(std::span<const std::uint64_t> steps);
    Result<void> advance_language_models();
    Result<void> wait_for_patch();
    Result<void> wait_for_language_models();
    Result<void> end_step() { return {}; }
    Result<torch::Tensor> latents(std::uint64_t patches) const;

private:
    const VoxCpm2Model& model_;
    PatchSolver solver_;
    std::optional<GenerationState> state_;
    std::vector<torch::Tensor> patches_;  // [B, 1, P, D] each, in step order
    std::vector<torch::Tensor> pending_logits_;  // [B, 2] each, of pending_steps_
    std::vector<std::uint64_t> pending_steps_;
};

}  // namespace tessalin
