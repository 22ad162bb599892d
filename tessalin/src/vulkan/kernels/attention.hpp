#pragma once

// Scaled dot-product attention of the MiniCPM stacks on the device, in grouped form: query head h
// reads key/value head h / (heads / kv_heads), whose keys and values are never copied per query
// head. Softmax in f32 over each query's keys, the weighted sum of values in one fixed order.
//
// - Whole sequences (the prefill, causally; the patch encoder's and the estimator's short
//   sequences, every token seeing every other) read queries, keys and values from the rows of
//   the fused q/k/v product, turning queries and keys by their rotary rows as they read them.
// - A decode step turns the new position's query and key, writes its key and value into the
//   cache at the position and attends over the cached positions and the new one, leaving out
//   the padding of prompts shorter than the batch's.
// - The prefill writes its keys (turned) and values into the cache in a dispatch of its own,
//   which runs beside its attention.

#include <cstdint>
#include <optional>

#include "vulkan/kernels/tensors.hpp"
#include "vulkan/runtime/command_stream.hpp"

namespace tessalin::vulkan {

struct AttentionHeads {
    std::uint32_t heads = 0;
    std::uint32_t kv_heads = 0;  // divides heads
    std::uint32_t head_dim = 0;  // at most kMaxAttentionHeadDim; even with rotary rows
    float scale = 1.0f;          // on the scores, 1 / sqrt(head_dim)

    std::uint32_t q_dim() const { return heads * head_dim; }
    std::uint32_t kv_dim() const { return kv_heads * head_dim; }
    std::uint32_t qkv_width() const { return q_dim() + 2 * kv_dim(); }
};

inline constexpr std::uint32_t kMaxAttentionHeadDim = 256;

// Rows of the rotary tables (f32 [positions, head_dim] each, cos and sin), from the element
// `offset` of each view: the row of the first position used.
struct RotaryView {
    BufferView cos;
    BufferView sin;
    std::uint64_t offset = 0;
};

// One layer's key/value cache, f32 [batch, kv_heads, capacity, head_dim] in each view (from the
// views' start, which is aligned).
struct CacheLayerView {
    BufferView keys;
    BufferView values;
    std::uint32_t batch = 0;
    std::uint32_t capacity = 0;
};

struct SequenceAttention {
    Activations qkv;  // [sequences * positions, qkv_width]
    Activations out;  // [sequences * positions, q_dim]: the heads side by side
    std::uint32_t sequences = 0;
    std::uint32_t positions = 0;
    bool causal = false;
    std::optional<RotaryView> rotary = {};  // from position 0
};

struct StepAttention {
    Activations qkv;  // [batch, qkv_width]: the new position of every sequence
    Activations out;  // [batch, q_dim]
    CacheLayerView cache;
    std::uint32_t position = 0;  // below the capacity
    // lengths[b] (u32, from the view's start): sequence b's prompt length; its positions
    // lengths[b] .. prompt_length - 1 are left out.
    BufferView lengths;
    std::uint32_t prompt_length = 0;
    std::optional<RotaryView> rotary = {};  // at the position's row
};

struct CacheWrite {
    Activations qkv;  // [sequences * positions, qkv_width]
    CacheLayerView cache;
    std::uint32_t positions = 0;  // written at 0 .. positions - 1 of every sequence of the cache
    std::optional<RotaryView> rotary = {};  // from position 0
};

void record_sequence_attention(CommandStream& stream, const AttentionHeads& heads, const SequenceAttention& attention);
void record_step_attention(CommandStream& stream, const AttentionHeads& heads, const StepAttention& step);
void record_cache_write(CommandStream& stream, const AttentionHeads& heads, const CacheWrite& write);

}  // namespace tessalin::vulkan
