#pragma once

// The stores of the AVX2 product bodies: rows of 16 f32 sums of one panel, the bias added, added
// to a residual's rows where there is one, rounded to bfloat16 (to nearest even, NaN kept a quiet
// NaN) or stored as they are. Included only by files compiled for AVX2; internal linkage.

#if defined(__AVX2__) && defined(__FMA__)

#include <immintrin.h>

#include <cstdint>

namespace tessalin::kernels {
namespace {

// Eight f32 values rounded to bfloat16, in the low halves of the 32-bit lanes.
inline __m256i round_to_bfloat16(__m256 v) {
    const __m256i bits = _mm256_castps_si256(v);
    const __m256i odd = _mm256_and_si256(_mm256_srli_epi32(bits, 16), _mm256_set1_epi32(1));
    const __m256i rounded = _mm256_add_epi32(bits, _mm256_add_epi32(_mm256_set1_epi32(0x7fff), odd));
    const __m256i magnitude = _mm256_and_si256(bits, _mm256_set1_epi32(0x7fffffff));
    const __m256i nan = _mm256_cmpgt_epi32(magnitude, _mm256_set1_epi32(0x7f800000));
    const __m256i quiet = _mm256_or_si256(bits, _mm256_set1_epi32(0x00400000));
    return _mm256_srli_epi32(_mm256_blendv_epi8(rounded, quiet, nan), 16);
}

// 16 values of Element (the first `count` of them real, the rest zero) as two f32 vectors.
template <typename Element>
inline void load16(const Element* p, std::int64_t count, __m256& lo, __m256& hi) {
    Element padded[16] = {};
    const Element* source = p;
    if (count < 16) {
        for (std::int64_t o = 0; o < count; ++o) padded[o] = p[o];
        source = padded;
    }
    if constexpr (sizeof(Element) == 2) {
        const __m128i* q = reinterpret_cast<const __m128i*>(source);
        lo = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(_mm_loadu_si128(q)), 16));
        hi = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(_mm_loadu_si128(q + 1)), 16));
    } else {
        lo = _mm256_loadu_ps(source);
        hi = _mm256_loadu_ps(source + 8);
    }
}

// Stores s0 (outputs 0-7) and s1 (8-15) into the first `count` elements of row.
template <typename Element>
inline void store16(Element* row, std::int64_t count, __m256 s0, __m256 s1) {
    if constexpr (sizeof(Element) == 2) {
        // packus interleaves the 128-bit lanes; the permute puts outputs 0-15 in order.
        const __m256i packed =
            _mm256_permute4x64_epi64(_mm256_packus_epi32(round_to_bfloat16(s0), round_to_bfloat16(s1)), 0xd8);
        if (count == 16) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(row), packed);
            return;
        }
        alignas(32) Element out[16];
        _mm256_store_si256(reinterpret_cast<__m256i*>(out), packed);
        for (std::int64_t o = 0; o < count; ++o) row[o] = out[o];
    } else {
        if (count == 16) {
            _mm256_storeu_ps(row, s0);
            _mm256_storeu_ps(row + 8, s1);
            return;
        }
        alignas(32) float out[16];
        _mm256_store_ps(out, s0);
        _mm256_store_ps(out + 8, s1);
        for (std::int64_t o = 0; o < count; ++o) row[o] = out[o];
    }
}

// Eight f32 values as Element rounds them, in f32.
template <typename Element>
inline __m256 rounded(__m256 v) {
    if constexpr (sizeof(Element) == 2)
        return _mm256_castsi256_ps(_mm256_slli_epi32(round_to_bfloat16(v), 16));
    else
        return v;
}

// What a store adds its rows to: y = sum + bias rounded to Element (and, when `scaled`, times
// `scale` rounded again; with `in_f32`, the f32 sum itself) is added to the residual's row, the
// sum rounded once more; without a residual y is stored as it is.
template <typename Element>
struct ResidualRows {
    const Element* rows = nullptr;  // at the first row's first output, or null
    std::int64_t ld = 0;
    bool scaled = false;
    float scale = 1.0f;
    bool in_f32 = false;
};

// `rows` rows of 16 sums (sums(m, lo, hi)) of one panel: sum + bias (bias: the panel's first
// output, or null), added to the residual's rows when there is one, into the first `count` outputs
// of y's rows, ldy apart.
template <typename Element, typename Sums>
[[gnu::always_inline]] inline void store_rows(Sums sums, std::int64_t rows, const Element* bias, Element* y,
                                              std::int64_t ldy, std::int64_t count,
                                              const ResidualRows<Element>& residual) {
    __m256 bias_lo = _mm256_setzero_ps();
    __m256 bias_hi = _mm256_setzero_ps();
    if (bias != nullptr) load16(bias, count, bias_lo, bias_hi);
    const __m256 scale = _mm256_set1_ps(residual.scale);
    for (std::int64_t m = 0; m < rows; ++m) {
        __m256 s0;
        __m256 s1;
        sums(m, s0, s1);
        if (bias != nullptr) {
            s0 = _mm256_add_ps(s0, bias_lo);
            s1 = _mm256_add_ps(s1, bias_hi);
        }
        if (residual.rows != nullptr) {
            if (!residual.in_f32) {
                s0 = rounded<Element>(s0);
                s1 = rounded<Element>(s1);
            }
            if (residual.scaled) {
                s0 = rounded<Element>(_mm256_mul_ps(s0, scale));
                s1 = rounded<Element>(_mm256_mul_ps(s1, scale));
            }
            __m256 old_lo;
            __m256 old_hi;
            load16(residual.rows + m * residual.ld, count, old_lo, old_hi);
            s0 = _mm256_add_ps(old_lo, s0);
            s1 = _mm256_add_ps(old_hi, s1);
        }
        store16(y + m * ldy, count, s0, s1);
    }
}

// store_rows from rows of 16 f32 sums in memory, 16 apart.
template <typename Element>
inline void store_panel_rows(const float* acc, std::int64_t rows, const Element* bias, Element* y, std::int64_t ldy,
                             std::int64_t count, const ResidualRows<Element>& residual) {
    store_rows<Element>(
        [acc](std::int64_t m, __m256& lo, __m256& hi) {
            lo = _mm256_loadu_ps(acc + m * 16);
            hi = _mm256_loadu_ps(acc + m * 16 + 8);
        },
        rows, bias, y, ldy, count, residual);
}

}  // namespace
}  // namespace tessalin::kernels

#endif
