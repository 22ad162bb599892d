/*
 * Builds the device form of a MiniCPM4 stack from the model tree and records its passes. create()
 * collects each layer's two norms and four products from the device copies, then the final norm,
 * the optional rotary tables and the head shapes taken from layer 0. forward() and forward_step()
 * first reserve the three work buffers for their row count and take the rotary rows. They then
 * hand record_layers() a callback that records either full-sequence attention (plus an optional
 * cache write) or one decode step's attention. record_layers() runs the layers in order, and
 * record_mlp() splits each feed-forward block into runs sized by reserve().
 */
#include "vulkan/minicpm4/minicpm_model.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "vulkan/kernels/rms_norm.hpp"
#include "vulkan/runtime/device.hpp"

namespace tessalin::vulkan {

namespace {

// The most the gate/up rows of one run take: a feed-forward block of a long prompt runs in
// several, so that its largest intermediate stays within one binding and a bounded size.
constexpr std::uint64_t kGateUpBytes = 64ull << 20;

// The parameter path used in lookup errors; index 3 with part "mlp.down_proj" gives
// "layers.3.mlp.down_proj".
std::string layer_name(std::size_t index, const char* part) { return fmt::format("layers.{}.{}", index, part); }

}  // namespace

// Keeps the row stride and every other field and only moves the start and the row count. For
// example, first 2 and count 3 select rows 2..4, with the offset advanced by two strides.
Activations row_range(const Activations& rows, std::uint32_t first, std::uint32_t count) {
    Activations range = rows;
    range.offset += std::uint64_t{first} * rows.row_stride;
    range.rows = count;
    return range;
}

Result<DeviceMiniCpm> DeviceMiniCpm::create(const MiniCpmModel& model, const DeviceWeights& weights) {
    DeviceMiniCpm stack;
    const MiniCpm4Config& config = model.config;
    stack.hidden_ = static_cast<std::uint32_t>(config.hidden_size);
    stack.intermediate_ = static_cast<std::uint32_t>(config.intermediate_size);
    // Each decoder layer becomes one Layer, in the model's order, which is the order
    // record_layers() runs them.
    for (std::size_t i = 0; i < model.layers->size(); ++i) {
        const MiniCpmDecoderLayer& layer = model.layer(i);
        auto input_norm = device_norm(weights, *layer.input_layernorm, layer_name(i, "input_layernorm"));
        auto post_norm = device_norm(weights, *layer.post_attention_layernorm, layer_name(i, "post_attention_layernorm"));
        auto qkv = device_linear(weights, *layer.self_attn->qkv_proj, layer_name(i, "self_attn.qkv_proj"));
        auto o = device_linear(weights, *layer.self_attn->o_proj, layer_name(i, "self_attn.o_proj"));
        auto gate_up = device_linear(weights, *layer.mlp->gate_up_proj, layer_name(i, "mlp.gate_up_proj"));
        auto down = device_linear(weights, *layer.mlp->down_proj, layer_name(i, "mlp.down_proj"));
        // All six lookups run before any check, and the loop returns the first failure in the
        // listed order. The error therefore names the earliest missing parameter of the first
        // layer that has one.
        for (const VoxCpmError* error : {input_norm ? nullptr : &input_norm.error(), post_norm ? nullptr : &post_norm.error(),
                                         qkv ? nullptr : &qkv.error(), o ? nullptr : &o.error(),
                                         gate_up ? nullptr : &gate_up.error(), down ? nullptr : &down.error()})
            if (error != nullptr) return std::unexpected(*error);
        // A layer without a residual scale adds its branches unscaled.
        const float residual_scale = layer.residual_scale ? static_cast<float>(*layer.residual_scale) : 1.0f;
        stack.layers_.push_back(Layer{*input_norm, *post_norm, *qkv, *o, *gate_up, *down, residual_scale});
    }
    auto norm = device_norm(weights, *model.norm, "norm");
    if (!norm) return std::unexpected(norm.error());
    stack.norm_ = *norm;
    // Without rope the stack holds no tables, and rotary_rows() gives an empty view to every pass.
    if (model.rope) {
        auto rope = DeviceRotaryTable::create(weights, *model.rope);
        if (!rope) return std::unexpected(rope.error());
        stack.rope_ = std::move(*rope);
    }
    // Head counts, head width and scale come from layer 0 alone; an empty stack leaves heads_
    // default-constructed.
    if (!model.layers->is_empty()) {
        const MiniCpmAttention& attention = *model.layer(0).self_attn;
        stack.heads_ = AttentionHeads{static_cast<std::uint32_t>(attention.num_heads),
                                      static_cast<std::uint32_t>(attention.num_kv_heads),
                                      static_cast<std::uint32_t>(attention.head_dim),
                                      static_cast<float>(attention.scale)};
    }
    return stack;
}

// The q/k/v and attended buffers hold every row, but the gate/up buffer holds only one run of
// rows. A run is the number of rows of 2 * intermediate floats that fit in the smaller of 64 MiB
// and the device's storage-buffer range, clamped to 1 .. rows. For example, intermediate 16384
// gives 131072-byte rows and 512 rows per run, so a 100-row pass takes a run of 100.
Result<void> DeviceMiniCpm::reserve(CommandStream& stream, std::uint32_t rows) {
    if (auto r = qkv_.reserve(stream, std::uint64_t{rows} * heads_.qkv_width()); !r) return std::unexpected(r.error());
    if (auto r = attended_.reserve(stream, std::uint64_t{rows} * heads_.q_dim()); !r) return std::unexpected(r.error());
    const std::uint64_t row_bytes = std::uint64_t{2} * intermediate_ * sizeof(float);
    const std::uint64_t budget = std::min(kGateUpBytes, stream.device().limits().max_storage_buffer_range);
    const auto run = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(budget / row_bytes, 1, rows));
    if (auto r = gate_up_.reserve(stream, std::uint64_t{run} * 2 * intermediate_); !r) return std::unexpected(r.error());
    // gate_up_rows_ never shrinks across calls, so record_mlp() keeps using the largest run
    // reserved so far.
    gate_up_rows_ = std::max(gate_up_rows_, run);
    return {};
}

// Each run's gate/up product reads its rows of h through the post-attention norm. The down product
// then writes the same rows with those rows as the residual, so h is updated in place run by run.
// All runs share one gate/up buffer. For example, 1000 rows with a run of 512 are recorded as 512
// rows, then 488.
void DeviceMiniCpm::record_mlp(CommandStream& stream, const Layer& layer, const Activations& h) {
    for (std::uint32_t first = 0; first < h.rows; first += gate_up_rows_) {
        const std::uint32_t count = std::min(gate_up_rows_, h.rows - first);
        const Activations rows = row_range(h, first, count);
        const Activations gate_up = gate_up_.rows(count, 2 * intermediate_);
        layer.gate_up.record(stream, layer.post_norm.input(rows), LinearOutput{gate_up});
        layer.down.record(stream, LinearInput{gate_up, InputTransform::SiluGate},
                          LinearOutput{.y = rows, .residual = rows, .residual_scale = layer.residual_scale});
    }
}

Result<std::optional<RotaryView>> DeviceMiniCpm::rotary_rows(CommandStream& stream, std::uint32_t first,
                                                             std::uint32_t count) {
    // No tables means no rotation: an empty view, not an error.
    if (!rope_) return std::optional<RotaryView>();
    auto rows = rope_->rows(stream, first, count);
    if (!rows) return std::unexpected(rows.error());
    return std::optional<RotaryView>(*rows);
}

// Both views are cut once and reused by every layer. Layer 0 reads x and writes h with x as its
// residual, so x is left unchanged unless h is x. Each later layer reads and rewrites h.
template <class Attend>
void DeviceMiniCpm::record_layers(CommandStream& stream, const Activations& x, const Activations& h,
                                  std::uint32_t rows, const Attend& attend) {
    const Activations qkv = qkv_.rows(rows, heads_.qkv_width());
    const Activations attended = attended_.rows(rows, heads_.q_dim());
    for (std::size_t l = 0; l < layers_.size(); ++l) {
        const Layer& layer = layers_[l];
        const Activations& in = l == 0 ? x : h;
        layer.qkv.record(stream, layer.input_norm.input(in), LinearOutput{qkv});
        // The layer index lets the callback pick that layer's cache.
        attend(static_cast<std::uint32_t>(l), qkv, attended);
        layer.o.record(stream, LinearInput{attended},
                       LinearOutput{.y = h, .residual = in, .residual_scale = layer.residual_scale});
        record_mlp(stream, layer, h);
    }
}

// Every sequence has the same number of positions and is laid out as consecutive rows, so rows =
// sequences * positions. Zero rows return success with nothing recorded.
Result<void> DeviceMiniCpm::forward(CommandStream& stream, const Activations& x, const Activations& h,
                                    std::uint32_t sequences, std::uint32_t positions, bool causal,
                                    const DeviceKvCache* cache) {
    const std::uint32_t rows = sequences * positions;
    if (rows == 0) return {};
    // Each sequence owns one cache row, so the batch counts must match.
    if (cache != nullptr && cache->shape().batch != sequences)
        return std::unexpected(VoxCpmError::other(fmt::format(
            "a prefill of {} sequences into a key/value cache of {}", sequences, cache->shape().batch)));
    if (auto reserved = reserve(stream, rows); !reserved) return reserved;
    // All sequences share positions 0 .. positions - 1, so one rotary view serves every row. A
    // count beyond the tables fails here, before any layer is recorded.
    auto rotary = rotary_rows(stream, 0, positions);
    if (!rotary) return std::unexpected(rotary.error());
    record_layers(stream, x, h, rows, [&](std::uint32_t layer, const Activations& qkv, const Activations& attended) {
        record_sequence_attention(stream, heads_, SequenceAttention{qkv, attended, sequences, positions, causal, *rotary});
        // The cache write follows the attention in the same layer and reads the same q/k/v rows,
        // storing positions 0 .. positions - 1.
        if (cache != nullptr) record_cache_write(stream, heads_, CacheWrite{qkv, cache->layer(layer), positions, *rotary});
    });
    return {};
}

// One row per cache sequence, all at the same position. A cache of capacity 4096 accepts positions
// 0 .. 4095.
Result<void> DeviceMiniCpm::forward_step(CommandStream& stream, const Activations& x, const Activations& h,
                                         std::uint32_t position, const DeviceKvCache& cache,
                                         const DevicePadding& padding) {
    const std::uint32_t rows = cache.shape().batch;
    if (position >= cache.shape().capacity)
        return std::unexpected(VoxCpmError::other(fmt::format(
            "MiniCPM4 decode step: position {} is beyond the KV cache capacity of {}", position, cache.shape().capacity)));
    if (auto reserved = reserve(stream, rows); !reserved) return reserved;
    // Only the new position's rotary row is needed, shared by every sequence.
    auto rotary = rotary_rows(stream, position, 1);
    if (!rotary) return std::unexpected(rotary.error());
    record_layers(stream, x, h, rows, [&](std::uint32_t layer, const Activations& qkv, const Activations& attended) {
        // The padding lengths and prompt length let the attention skip each sequence's padded
        // positions.
        record_step_attention(stream, heads_,
                              StepAttention{qkv, attended, cache.layer(layer), position, padding.lengths,
                                            padding.prompt_length, *rotary});
    });
    return {};
}

// Uses the same gain and eps that normed() folds into a product's input.
void DeviceMiniCpm::record_norm(CommandStream& stream, const Activations& rows, const Activations& out) const {
    record_rms_norm(stream, rows, norm_.gain, norm_.eps, out);
}

}  // namespace tessalin::vulkan
