#pragma once

// Lane helpers of the AVX-512 kernel bodies (row and panel, with and without the bfloat16 dot
// products): horizontal sums, bfloat16 widening and rounding. Included only by files compiled for
// AVX-512 F/BW/VL/DQ; everything here has internal linkage, so no copy built with wider flags can
// stand in for the one another file was built with.

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VL__) && defined(__AVX512DQ__)

// GCC 12's AVX-512 intrinsics build their "undefined" pass-through operands from
// self-initialised variables, which -Wuninitialized reports once they are inlined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cstdint>

#include "kernels/row_matmul.hpp"

namespace tessalin::kernels {
namespace {

// How far ahead the row kernel fetches each weight row: with four rows read side by side, the
// processor's own prefetchers keep too few lines in flight for one core to reach its share of the
// bandwidth.
// Rows per block of the row kernel: 6 rows x 4 outputs = 24 accumulators.
inline constexpr int kRowBlock = 6;

// A row-kernel block: rows m0.. (as many as the table slot says) against outputs n.. of `a`.
using BlockFn = void (*)(const RowMatmulArgs&, std::int64_t, std::int64_t);

// Outputs n_begin..n_end-1 of every row: blocks of four outputs, then single ones, each against
// blocks of kRowBlock rows; four[r] and one[r] take r rows.
inline void run_row_blocks(const RowMatmulArgs& a, std::int64_t n_begin, std::int64_t n_end, const BlockFn* four,
                           const BlockFn* one) {
    std::int64_t n = n_begin;
    for (; n + 4 <= n_end; n += 4)
        for (std::int64_t m = 0; m < a.rows; m += kRowBlock) {
            const std::int64_t left = a.rows - m;
            four[left < kRowBlock ? left : kRowBlock](a, m, n);
        }
    for (; n < n_end; ++n)
        for (std::int64_t m = 0; m < a.rows; m += kRowBlock) {
            const std::int64_t left = a.rows - m;
            one[left < kRowBlock ? left : kRowBlock](a, m, n);
        }
}

inline constexpr std::int64_t kRowPrefetchBytes = 1024;

inline void prefetch_row_ahead(const void* p) {
    _mm_prefetch(static_cast<const char*>(p) + kRowPrefetchBytes, _MM_HINT_T0);
}

// {sum(a0), sum(a1), sum(a2), sum(a3)}.
inline __m128 sum4(__m512 a0, __m512 a1, __m512 a2, __m512 a3) {
    const __m512 x = _mm512_add_ps(_mm512_shuffle_f32x4(a0, a1, _MM_SHUFFLE(1, 0, 1, 0)),
                                   _mm512_shuffle_f32x4(a0, a1, _MM_SHUFFLE(3, 2, 3, 2)));
    const __m512 y = _mm512_add_ps(_mm512_shuffle_f32x4(a2, a3, _MM_SHUFFLE(1, 0, 1, 0)),
                                   _mm512_shuffle_f32x4(a2, a3, _MM_SHUFFLE(3, 2, 3, 2)));
    __m512 z = _mm512_add_ps(_mm512_shuffle_f32x4(x, y, _MM_SHUFFLE(2, 0, 2, 0)),
                             _mm512_shuffle_f32x4(x, y, _MM_SHUFFLE(3, 1, 3, 1)));
    z = _mm512_add_ps(z, _mm512_permute_ps(z, _MM_SHUFFLE(1, 0, 3, 2)));
    z = _mm512_add_ps(z, _mm512_permute_ps(z, _MM_SHUFFLE(2, 3, 0, 1)));
    const __m512i firsts = _mm512_setr_epi32(0, 4, 8, 12, 0, 4, 8, 12, 0, 4, 8, 12, 0, 4, 8, 12);
    return _mm512_castps512_ps128(_mm512_permutexvar_ps(firsts, z));
}

// The sum of the 16 lanes of a.
inline float sum1(__m512 a) {
    __m512 s = _mm512_add_ps(a, _mm512_shuffle_f32x4(a, a, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm512_add_ps(s, _mm512_shuffle_f32x4(s, s, _MM_SHUFFLE(2, 3, 0, 1)));
    const __m128 q = _mm512_castps512_ps128(s);
    const __m128 t = _mm_add_ps(q, _mm_movehl_ps(q, q));
    return _mm_cvtss_f32(_mm_add_ss(t, _mm_movehdup_ps(t)));
}

// 32 bfloat16 (16 k pairs, k even in the low half of each 32-bit lane) as f32, in two loads: the
// even k shifted into place, the odd k loaded with the low halves zeroed (a mask register, no
// vector operation). Elements outside `mask` read as zero.
inline constexpr __mmask32 kOddHalves = 0xaaaaaaaau;
inline __m512 load_even_halves(const std::uint16_t* p, __mmask32 mask = ~__mmask32{0}) {
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_maskz_loadu_epi16(mask, p), 16));
}
inline __m512 load_odd_halves(const std::uint16_t* p, __mmask32 mask = ~__mmask32{0}) {
    return _mm512_castsi512_ps(_mm512_maskz_loadu_epi16(mask & kOddHalves, p));
}

// The first `count` (at most 16) bfloat16 at p, widened; the others zero.
inline __m512 widen_bf16x16(const std::uint16_t* p, __mmask16 mask) {
    const __m256i bits = _mm256_maskz_loadu_epi16(mask, p);
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(bits), 16));
}

inline __m128 widen_bf16x4(const std::uint16_t* p) {
    const __m128i bits = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    return _mm_castsi128_ps(_mm_slli_epi32(_mm_cvtepu16_epi32(bits), 16));
}

inline float widen_bf16(std::uint16_t v) {
    return _mm_cvtss_f32(_mm_castsi128_ps(_mm_cvtsi32_si128(static_cast<int>(v) << 16)));
}

// f32 lanes rounded to bfloat16 (to nearest even; a NaN stays a quiet NaN), as the portable
// float_to_bfloat16 rounds them, in the low halves of the 32-bit lanes.
inline __m512i round_to_bf16_lanes(__m512 v) {
    const __m512i bits = _mm512_castps_si512(v);
    const __m512i high = _mm512_srli_epi32(bits, 16);
    const __m512i odd = _mm512_and_si512(high, _mm512_set1_epi32(1));
    const __m512i rounded = _mm512_srli_epi32(_mm512_add_epi32(bits, _mm512_add_epi32(odd, _mm512_set1_epi32(0x7fff))), 16);
    const __mmask16 nan = _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q);
    return _mm512_mask_or_epi32(rounded, nan, high, _mm512_set1_epi32(0x40));
}

// Rounds 16 f32 lanes to bfloat16 and stores the lanes in `mask`.
inline void store_bf16x16(std::uint16_t* p, __mmask16 mask, __m512 v) {
    _mm256_mask_storeu_epi16(p, mask, _mm512_cvtepi32_epi16(round_to_bf16_lanes(v)));
}

inline void store_bf16x4(std::uint16_t* p, __m128 v) {
    const __m512i rounded = round_to_bf16_lanes(_mm512_castps128_ps512(v));
    _mm_mask_storeu_epi16(p, 0x0f, _mm256_castsi256_si128(_mm512_cvtepi32_epi16(rounded)));
}

inline std::uint16_t round_bf16(float v) {
    return static_cast<std::uint16_t>(_mm_cvtsi128_si32(_mm512_castsi512_si128(round_to_bf16_lanes(_mm512_set1_ps(v)))));
}

// Adds the bias (16 outputs, or none) to 16 sums of each of MB rows y_stride apart, and stores the
// outputs in `mask`, rounded to bfloat16 or as they are. Always inlined: a call would take the sums
// out of registers, and GCC then writes them to memory on every step of the loop before it.
template <int MB>
[[gnu::always_inline]] inline void store_rows_bf16(std::uint16_t* y, std::int64_t y_stride, const std::uint16_t* bias, __mmask16 mask,
                     const __m512 (&acc)[MB]) {
    const __m512 b = bias != nullptr ? widen_bf16x16(bias, mask) : _mm512_setzero_ps();
#pragma GCC unroll 12
    for (int m = 0; m < MB; ++m) store_bf16x16(y + m * y_stride, mask, _mm512_add_ps(acc[m], b));
}

template <int MB>
[[gnu::always_inline]] inline void store_rows_f32(float* y, std::int64_t y_stride, const float* bias, __mmask16 mask, const __m512 (&acc)[MB]) {
    const __m512 b = bias != nullptr ? _mm512_maskz_loadu_ps(mask, bias) : _mm512_setzero_ps();
#pragma GCC unroll 12
    for (int m = 0; m < MB; ++m) _mm512_mask_storeu_ps(y + m * y_stride, mask, _mm512_add_ps(acc[m], b));
}

}  // namespace
}  // namespace tessalin::kernels

#endif
