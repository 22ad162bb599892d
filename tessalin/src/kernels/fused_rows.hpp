#pragma once

// The inner loops of the fused element-wise steps over one contiguous run of float32 or
// bfloat16 values (bfloat16 as its bit patterns), written without branches or library calls so
// the compiler vectorizes them. They come in a portable build, an AVX2 build and an AVX-512 build
// chosen at run time; all do the same f32 arithmetic in the same order, so they give the same
// bits. Each
// rounds to the element type where the libtorch expression it replaces does. Internal to the
// kernels module.

#include <cstdint>

#include "kernels/kernel_isa.hpp"

namespace tessalin::kernels {

// One query row of an attention: its values in f32, the keys and values it reads (`keys` rows
// of `d` elements, `key_stride` and `value_stride` elements apart), and which keys are hidden:
// those from `visible_keys` on and those where `padding` (null for none) is true at
// padding[j * padding_stride].
template <typename E>
struct AttentionRow {
    const float* query;
    const E* keys_base;
    std::int64_t key_stride;
    const E* values_base;
    std::int64_t value_stride;
    std::int64_t keys;
    std::int64_t d;
    float scale;
    std::int64_t visible_keys;
    const bool* padding;
    std::int64_t padding_stride;
};

// One set of row loops for one element type E (float, or std::uint16_t for bfloat16).
template <typename E>
struct FusedRowLoops {
    // out[i] = silu(gate[i]) * up[i], silu = g * (1 / (1 + exp(-g))) in f32 and rounded to E,
    // the product rounded again.
    void (*silu_mul)(const E* gate, const E* up, E* out, std::int64_t n);
    // out[i] = silu(in[i]), rounded once.
    void (*silu)(const E* in, E* out, std::int64_t n);
    // out[i] = a[i] + round(b[i] * scale) with scale applied when `scaled`, rounded once more.
    void (*scaled_add)(const E* a, const E* b, bool scaled, float scale, E* out, std::int64_t n);
    // The residual row a + round(b * scale) (or a + b) into `sum` (rounded to E) and into `row`
    // (f32 copies of the rounded values).
    void (*residual_row)(const E* a, const E* b, bool scaled, float scale, E* sum, float* row, std::int64_t n);
    // Widens n values of E into f32.
    void (*widen)(const E* in, float* row, std::int64_t n);
    // out[i] = (row[i] * inverse) * gain[i], with inverse = 1 / sqrt(mean(row^2) + eps), the
    // squares summed in 32 interleaved partial sums (two AVX-512 vectors).
    void (*normalise)(const float* row, const float* gain, std::int64_t n, float eps, E* out);
    // The rotation of one head's row of d values by half its width, each output rounded to E:
    // out[i] = x1 cos[i] + (-x2) sin[i] and out[i + d/2] = x2 cos[i + d/2] + x1 sin[i + d/2],
    // with x1 = in[i] and x2 = in[i + d/2].
    void (*rotate_half)(const E* in, const float* cos, const float* sin, std::int64_t d, E* out);
    // One query's attention (see AttentionRow): the scores q . k_j rounded to E, scaled and
    // rounded again, -inf for the hidden keys; their softmax in f32 (e^x as in silu), each
    // probability rounded to E; the sum of the probabilities times the values in f32, rounded to
    // E into out. The dot products sum in eight interleaved partial sums.
    void (*attend_row)(const AttentionRow<E>& row, float* scores, float* sum, E* out);
};

// The loops of the best instruction set this processor runs, or of `isa` (which must be supported).
const FusedRowLoops<float>& fused_row_loops_f32();
const FusedRowLoops<std::uint16_t>& fused_row_loops_bf16();
const FusedRowLoops<float>& fused_row_loops_f32(KernelIsa isa);
const FusedRowLoops<std::uint16_t>& fused_row_loops_bf16(KernelIsa isa);

// The per-instruction-set tables behind them.
const FusedRowLoops<float>& fused_row_loops_f32_portable();
const FusedRowLoops<std::uint16_t>& fused_row_loops_bf16_portable();
const FusedRowLoops<float>& fused_row_loops_f32_avx2();
const FusedRowLoops<std::uint16_t>& fused_row_loops_bf16_avx2();
const FusedRowLoops<float>& fused_row_loops_f32_avx2();
const FusedRowLoops<std::uint16_t>& fused_row_loops_bf16_avx2();
const FusedRowLoops<float>& fused_row_loops_f32_avx512();
const FusedRowLoops<std::uint16_t>& fused_row_loops_bf16_avx512();

}  // namespace tessalin::kernels
