#pragma once

// The set-up of one generation: the prompt run once through both language models, their
// key/value caches filled, and the states that seed the first step.

#include <cstdint>
#include <optional>
#include <vector>

#include <torch/types.h>

#include "error/voxcpm_error.hpp"
#include "minicpm4/kv_cache.hpp"
#include "tensor/compute_device.hpp"
#include "voxcpm2/model/model_inputs.hpp"
#include "voxcpm2/model/prefill_plan.hpp"

namespace tessalin {

class VoxCpm2Model;

// What one generation carries from step to step.
struct GenerationState {
    torch::Tensor lm_hidden;    // [B, H]: quantized base-LM state of each sequence's latest position
    torch::Tensor res_hidden;   // [B, H]: residual-LM state of the latest position
    torch::Tensor prefix_cond;  // [B, P, D]: the previous patch, the condition of the next solve
    std::optional<torch::Tensor> padding_mask;  // [B, capacity], true at padded prompt positions
    KvCache base_cache;
    KvCache residual_cache;
};

// The memory the keys and values of a generation take: both language models' caches of
// `capacity` positions (none when kept caches of that shape are taken again) and, while they
// are filled, the keys and values of the `positions` of the prompt, and a padded batch's mask
// over the cache width. `released`: the free kept caches of another shape, let go first.
struct KeyValueMemory {
    std::uint64_t needed = 0;
    std::uint64_t released = 0;
};
KeyValueMemory key_value_memory(const VoxCpm2Model& model, std::uint64_t batch, std::uint64_t positions,
                                std::uint64_t capacity, bool padded, const ComputeDevice& device);

// Fails when the keys and values of a planned generation on the CPU (key_value_memory) need more
// than the memory the system has available, the free kept caches it would let go counted in.
Result<void> check_cpu_generation_memory(const VoxCpm2Model& model, const PrefillPlan& plan, const ComputeDevice& device);

// Runs the prompt through the patch encoder, the base language model, the scalar quantizer and
// the residual language model on the CPU, and fills caches of the plan's capacity.
Result<GenerationState> prefill_on_cpu(const VoxCpm2Model& model, const ModelInputs& inputs, const PrefillPlan& plan);

// The plan of plan_prefill (capacity max(max_length, S + max_steps)), the memory check on the
// CPU before any of the work, then prefill_on_cpu. `prefill_lengths` gives, per row, how many of
// the S positions are real (the rest is padding at the end of the row); each entry lies in 1..S.
Result<GenerationState> prefill(const VoxCpm2Model& model, const ModelInputs& inputs, std::uint64_t max_steps,
                                const std::optional<std::vector<std::uint64_t>>& prefill_lengths);

}  // namespace tessalin
