#pragma once

// A MiniCPM4 stack on the device: the full-sequence pass (causal or not) and the decode step,
// reading its shapes and constants from the model tree and its weights from the device copies.
// Each layer is five dispatches where a step is concerned: the q/k/v product with the input norm
// taken in, the attention (for a step, with the new position's rotary and cache write), the
// output projection with the residual add, the gate/up product with the post-attention norm
// taken in, and the down projection reading SiLU(gate) * up, with the residual add. The final norm
// is left to the product that reads the result (normed()), or to record_norm() where none does.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "error/voxcpm_error.hpp"
#include "minicpm4/minicpm_model.hpp"
#include "vulkan/kernels/attention.hpp"
#include "vulkan/kernels/linear.hpp"
#include "vulkan/kernels/tensors.hpp"
#include "vulkan/kernels/work_buffer.hpp"
#include "vulkan/minicpm4/kv_cache.hpp"
#include "vulkan/minicpm4/layers.hpp"
#include "vulkan/minicpm4/rope.hpp"
#include "vulkan/voxcpm2/device_weights.hpp"

namespace tessalin::vulkan {

// The padding of prompts shorter than the batch's, which decode steps leave out: positions
// lengths[b] .. prompt_length - 1 of sequence b. Every length prompt_length: nothing left out.
struct DevicePadding {
    BufferView lengths;  // u32 [batch], from the view's start
    std::uint32_t prompt_length = 0;
};

class DeviceMiniCpm {
public:
    DeviceMiniCpm() = default;  // no stack: what create() fills
    static Result<DeviceMiniCpm> create(const MiniCpmModel& model, const DeviceWeights& weights);

    // x [sequences * positions, hidden] (plain row stride): the residual stream after the last
    // layer goes to h (packed; h may be x). Rotary positions 0 .. positions - 1 in every sequence.
    // With a cache (of `sequences` rows), each layer's keys (turned) and values go into its
    // positions 0 .. positions - 1.
    Result<void> forward(CommandStream& stream, const Activations& x, const Activations& h, std::uint32_t sequences,
                         std::uint32_t positions, bool causal, const DeviceKvCache* cache = nullptr);

    // One new position of every sequence of the cache: x [batch, hidden] (plain row stride) ->
    // the residual stream h [batch, hidden] (packed; h may be x). Writes each layer's key and value
    // at `position` and attends over 0 .. position, leaving out the padding.
    Result<void> forward_step(CommandStream& stream, const Activations& x, const Activations& h,
                              std::uint32_t position, const DeviceKvCache& cache, const DevicePadding& padding);

    // The input of a product that reads the final norm of the stream's rows.
    LinearInput normed(const Activations& rows) const { return norm_.input(rows); }
    // The final norm on its own: out = norm(rows).
    void record_norm(CommandStream& stream, const Activations& rows, const Activations& out) const;

    std::uint32_t hidden() const { return hidden_; }
    const AttentionHeads& heads() const { return heads_; }
    std::uint32_t layer_count() const { return static_cast<std::uint32_t>(layers_.size()); }

private:
    struct Layer {
        DeviceNorm input_norm;
        DeviceNorm post_norm;
        DeviceLinear qkv;
        DeviceLinear o;
        DeviceLinear gate_up;
        DeviceLinear down;
        float residual_scale = 1.0f;
    };
    Result<void> reserve(CommandStream& stream, std::uint32_t rows);
    // The feed-forward block over h's rows, in runs whose gate/up rows fit the gate/up buffer.
    void record_mlp(CommandStream& stream, const Layer& layer, const Activations& h);
    // The rotary rows of positions first .. first + count - 1; none without tables.
    Result<std::optional<RotaryView>> rotary_rows(CommandStream& stream, std::uint32_t first, std::uint32_t count);
    // Every layer over `rows` rows from x into h, its attention recorded by
    // attend(layer, qkv, attended).
    template <class Attend>
    void record_layers(CommandStream& stream, const Activations& x, const Activations& h, std::uint32_t rows,
                       const Attend& attend);

    std::vector<Layer> layers_;
    DeviceNorm norm_;
    std::optional<DeviceRotaryTable> rope_;
    AttentionHeads heads_;
    std::uint32_t hidden_ = 0;
    std::uint32_t intermediate_ = 0;
    std::uint32_t gate_up_rows_ = 0;  // rows the gate/up buffer holds
    WorkBuffer qkv_;
    WorkBuffer attended_;
    WorkBuffer gate_up_;
};

// Rows first .. first + count - 1 of activations without groups.
Activations row_range(const Activations& rows, std::uint32_t first, std::uint32_t count);

}  // namespace tessalin::vulkan
