/*
 * Records the three attention passes of the MiniCPM stacks: whole-sequence attention, one decode
 * step against the key/value cache, and the prefill's cache write. Each entry returns without
 * recording on empty input, then checks the head shape through heads_fit, which fails the stream
 * on a bad shape. It then fetches its pipeline and dispatches. The step and cache-write passes
 * split the cache's sequences into runs that each fit one storage binding and dispatch once per
 * run. A push struct's field order and types are what its shader receives, so the two change
 * together.
 */
#include "vulkan/kernels/attention.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vulkan/kernels/launch.hpp"
#include "vulkan/kernels/work_counts.hpp"
#include "vulkan/runtime/device.hpp"
#include "vulkan/shaders/shader_registry.hpp"

namespace tessalin::vulkan {

namespace {

// causal and rotary are 0 or 1 flags, and rope_offset is 0 whenever rotary is 0.
struct SequencePush {
    std::uint32_t qkv_offset;
    std::uint32_t qkv_stride;
    std::uint32_t out_offset;
    std::uint32_t out_stride;
    std::uint32_t rope_offset;
    std::uint32_t positions;
    std::uint32_t heads;
    std::uint32_t kv_heads;
    std::uint32_t head_dim;
    float scale;
    std::uint32_t causal;
    std::uint32_t rotary;
};

// first_sequence is the run's first sequence within the batch, and cache_offset is the first
// element of the run's keys in their aligned window. lengths_offset is always 0, because the
// lengths are bound from their view's start.
struct StepPush {
    std::uint32_t qkv_offset;
    std::uint32_t qkv_stride;
    std::uint32_t out_offset;
    std::uint32_t out_stride;
    std::uint32_t rope_offset;
    std::uint32_t cache_offset;
    std::uint32_t capacity;
    std::uint32_t position;
    std::uint32_t prompt_length;
    std::uint32_t heads;
    std::uint32_t kv_heads;
    std::uint32_t head_dim;
    float scale;
    std::uint32_t rotary;
    std::uint32_t first_sequence;
    std::uint32_t lengths_offset;
};

// The step's push without the output, the lengths and the scale: `positions` rows per sequence are
// written from position 0.
struct CacheWritePush {
    std::uint32_t qkv_offset;
    std::uint32_t qkv_stride;
    std::uint32_t rope_offset;
    std::uint32_t cache_offset;
    std::uint32_t capacity;
    std::uint32_t positions;
    std::uint32_t heads;
    std::uint32_t kv_heads;
    std::uint32_t head_dim;
    std::uint32_t rotary;
    std::uint32_t first_sequence;
};

// Accepts a shape only if kv_heads is nonzero and divides heads, head_dim lies in
// 1..kMaxAttentionHeadDim, and head_dim is even when rotary tables are used. E.g. 32 heads over 8
// key/value heads of width 128 fit, but 32 over 6 do not. On a rejection the stream is failed and
// the caller records nothing.
bool heads_fit(CommandStream& stream, const AttentionHeads& heads, bool rotary) {
    const bool fits = heads.kv_heads > 0 && heads.heads % heads.kv_heads == 0 && heads.head_dim > 0 &&
                      heads.head_dim <= kMaxAttentionHeadDim && (!rotary || heads.head_dim % 2 == 0);
    if (!fits)
        stream.fail(VoxCpmError::unsupported(fmt::format(
            "attention on the Vulkan device: {} heads over {} key/value heads of width {} (at most {}, even "
            "with rotary rows)",
            heads.heads, heads.kv_heads, heads.head_dim, kMaxAttentionHeadDim)));
    return fits;
}

// The cache's sequences as runs that each fit one binding: a dispatch per run.
struct CacheRun {
    std::uint32_t first = 0;
    std::uint32_t count = 0;
    Window keys;
    Window values;
};

template <typename Visit>
bool for_each_cache_run(CommandStream& stream, const AttentionHeads& heads, const CacheLayerView& cache,
                        Visit visit) {
    // Bytes of one sequence's keys (or values) in this layer; e.g. 8 kv heads * 4096 positions *
    // 128 * 4 bytes = 16 MiB.
    const std::uint64_t sequence_bytes = std::uint64_t{heads.kv_heads} * cache.capacity * heads.head_dim * 4;
    const std::uint64_t range = stream.device().limits().max_storage_buffer_range;
    // A dispatch binds whole sequences, so a sequence that exceeds one binding fails the stream
    // and nothing is dispatched.
    if (sequence_bytes > range) {
        stream.fail(VoxCpmError::other(fmt::format(
            "a key/value cache of {} positions takes {} bytes per sequence and layer, more than one binding of "
            "the Vulkan device holds ({} bytes)",
            cache.capacity, sequence_bytes, range)));
        return false;
    }
    // Whole sequences per binding, capped at the batch. With a 128 MiB range and 16 MiB sequences
    // that is 8 per run, so a batch of 20 runs as 8, 8 and 4. Both callers return on a zero batch,
    // so per_run is at least 1 here and the loop advances.
    const auto per_run = static_cast<std::uint32_t>(std::min<std::uint64_t>(range / sequence_bytes, cache.batch));
    for (std::uint32_t first = 0; first < cache.batch; first += per_run) {
        const std::uint32_t count = std::min(per_run, cache.batch - first);
        // The same byte range is taken in the keys and the values views. aligned_window gives the
        // aligned view covering it and the run's first element within that view.
        const std::uint64_t start = first * sequence_bytes;
        const std::uint64_t bytes = count * sequence_bytes;
        visit(CacheRun{first, count, aligned_window(stream.device(), cache.keys, start, bytes),
                       aligned_window(stream.device(), cache.values, start, bytes)});
    }
    return true;
}

// The tables' bindings, or the q/k/v rows in their place for a stack without rotary tables (the
// kernel reads nothing from them then).
struct TableBindings {
    Binding cos;
    Binding sin;
    std::uint32_t offset = 0;
    std::uint32_t on = 0;
};

TableBindings table_bindings(const std::optional<RotaryView>& rotary, const BufferView& stand_in) {
    if (!rotary) return {{stand_in, Access::Read}, {stand_in, Access::Read}, 0, 0};
    return {{rotary->cos, Access::Read}, {rotary->sin, Access::Read}, element_index(rotary->offset), 1};
}

}  // namespace

void record_sequence_attention(CommandStream& stream, const AttentionHeads& heads, const SequenceAttention& attention) {
    // No sequences or no positions: nothing is recorded, not even a failure.
    if (attention.sequences == 0 || attention.positions == 0) return;
    if (!heads_fit(stream, heads, attention.rotary.has_value())) return;
    const Pipeline* pipeline = launch_pipeline(stream, shaders::attention_rows, 4, sizeof(SequencePush));
    if (pipeline == nullptr) return;
    const TableBindings tables = table_bindings(attention.rotary, attention.qkv.buffer);
    const SequencePush push{element_index(attention.qkv.offset),
                            attention.qkv.row_stride,
                            element_index(attention.out.offset),
                            attention.out.row_stride,
                            tables.offset,
                            attention.positions,
                            heads.heads,
                            heads.kv_heads,
                            heads.head_dim,
                            heads.scale,
                            attention.causal ? 1u : 0u,
                            tables.on};
    // One group per (position, query head, sequence); e.g. 2 sequences of 100 positions with 16
    // heads give 100 x 16 x 2 groups.
    stream.dispatch(*pipeline,
                    {Binding{attention.qkv.buffer, Access::Read}, tables.cos, tables.sin,
                     Binding{attention.out.buffer, Access::Write}},
                    push, Groups{attention.positions, heads.heads, attention.sequences});
    const std::uint64_t positions = attention.positions;
    // Score pairs for the flop tally: the causal form keeps the lower triangle and its diagonal,
    // n(n+1)/2, so 4 positions give 10 pairs instead of 16.
    const std::uint64_t pairs = attention.causal ? positions * (positions + 1) / 2 : positions * positions;
    stream.count_flops(attention_flops(std::uint64_t{heads.heads} * attention.sequences, pairs, heads.head_dim));
}

void record_step_attention(CommandStream& stream, const AttentionHeads& heads, const StepAttention& step) {
    if (step.cache.batch == 0) return;
    if (!heads_fit(stream, heads, step.rotary.has_value())) return;
    const Pipeline* pipeline = launch_pipeline(stream, shaders::attention_step, 7, sizeof(StepPush));
    if (pipeline == nullptr) return;
    const TableBindings tables = table_bindings(step.rotary, step.qkv.buffer);
    // The cache views are bound read-write, since the step writes the new position's key and value
    // into the cache and also attends over it.
    for_each_cache_run(stream, heads, step.cache, [&](const CacheRun& run) {
        const StepPush push{element_index(step.qkv.offset),
                            step.qkv.row_stride,
                            element_index(step.out.offset),
                            step.out.row_stride,
                            tables.offset,
                            run.keys.element_offset,
                            step.cache.capacity,
                            step.position,
                            step.prompt_length,
                            heads.heads,
                            heads.kv_heads,
                            heads.head_dim,
                            heads.scale,
                            tables.on,
                            run.first,
                            0};
        // One group per (query head, sequence of the run); run.first, passed as first_sequence,
        // places the run within the batch.
        stream.dispatch(*pipeline,
                        {Binding{step.qkv.buffer, Access::Read}, tables.cos, tables.sin,
                         Binding{run.keys.view, Access::ReadWrite}, Binding{run.values.view, Access::ReadWrite},
                         Binding{step.out.buffer, Access::Write}, Binding{step.lengths, Access::Read}},
                        push, Groups{heads.heads, run.count, 1});
    });
    // Every cached position and the new one, the padding left out of the scores included.
    stream.count_flops(
        attention_flops(std::uint64_t{heads.heads} * step.cache.batch, std::uint64_t{step.position} + 1, heads.head_dim));
}

void record_cache_write(CommandStream& stream, const AttentionHeads& heads, const CacheWrite& write) {
    // No sequences or no positions: nothing is recorded.
    if (write.cache.batch == 0 || write.positions == 0) return;
    if (!heads_fit(stream, heads, write.rotary.has_value())) return;
    const Pipeline* pipeline = launch_pipeline(stream, shaders::kv_write, 5, sizeof(CacheWritePush));
    if (pipeline == nullptr) return;
    const TableBindings tables = table_bindings(write.rotary, write.qkv.buffer);
    // Split into runs the same way as the step, each dispatch with one group per (position,
    // sequence of the run).
    for_each_cache_run(stream, heads, write.cache, [&](const CacheRun& run) {
        const CacheWritePush push{element_index(write.qkv.offset),
                                  write.qkv.row_stride,
                                  tables.offset,
                                  run.keys.element_offset,
                                  write.cache.capacity,
                                  write.positions,
                                  heads.heads,
                                  heads.kv_heads,
                                  heads.head_dim,
                                  tables.on,
                                  run.first};
        stream.dispatch(*pipeline,
                        {Binding{write.qkv.buffer, Access::Read}, tables.cos, tables.sin,
                         Binding{run.keys.view, Access::Write}, Binding{run.values.view, Access::Write}},
                        push, Groups{write.positions, run.count, 1});
    });
}

}  // namespace tessalin::vulkan
