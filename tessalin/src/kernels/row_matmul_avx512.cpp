// AVX-512 bodies of row_matmul. This file alone is compiled for AVX-512 (see CMakeLists.txt);
// it defines nothing with external linkage beyond row_matmul_avx512, so no code built for
// AVX-512 can stand in for a portable function.

#include "kernels/row_matmul.hpp"

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VL__) && defined(__AVX512BF16__)

// GCC 12's AVX-512 intrinsics build their "undefined" pass-through operands from
// self-initialised variables, which -Wuninitialized reports once they are inlined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <cstdint>

namespace tessalin::kernels {

namespace {

constexpr int kRowBlock = 6;  // rows per block: 6 rows x 4 outputs = 24 accumulators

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

inline __m128 widen_bf16x4(const std::uint16_t* p) {
    const __m128i bits = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    return _mm_castsi128_ps(_mm_slli_epi32(_mm_cvtepu16_epi32(bits), 16));
}

inline float widen_bf16(std::uint16_t v) { return _mm_cvtss_f32(_mm_castsi128_ps(_mm_cvtsi32_si128(static_cast<int>(v) << 16))); }

inline void store_bf16x4(std::uint16_t* p, __m128 v) {
    const __m128bh rounded = _mm_cvtneps_pbh(v);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), reinterpret_cast<const __m128i&>(rounded));
}

inline std::uint16_t round_bf16(float v) {
    const __m128bh rounded = _mm_cvtneps_pbh(_mm_set_ss(v));
    return static_cast<std::uint16_t>(_mm_extract_epi16(reinterpret_cast<const __m128i&>(rounded), 0));
}

// ---- bfloat16: pairs along k, 32 elements per step ----

template <int MB>
void bf16_block4(const RowMatmulArgs& a, std::int64_t m0, std::int64_t n) {
    const auto* x = static_cast<const std::uint16_t*>(a.x) + m0 * a.x_stride;
    const auto* w = static_cast<const std::uint16_t*>(a.w) + n * a.w_stride;
    const std::int64_t ldw = a.w_stride;
    const std::int64_t ldx = a.x_stride;
    __m512 acc[MB][4];
#pragma GCC unroll 8
    for (int m = 0; m < MB; ++m)
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) acc[m][j] = _mm512_setzero_ps();
    std::int64_t k = 0;
    for (; k + 32 <= a.k; k += 32) {
        const __m512i w0 = _mm512_loadu_si512(w + k);
        const __m512i w1 = _mm512_loadu_si512(w + ldw + k);
        const __m512i w2 = _mm512_loadu_si512(w + 2 * ldw + k);
        const __m512i w3 = _mm512_loadu_si512(w + 3 * ldw + k);
#pragma GCC unroll 8
        for (int m = 0; m < MB; ++m) {
            const __m512bh xv = (__m512bh)_mm512_loadu_si512(x + m * ldx + k);
            acc[m][0] = _mm512_dpbf16_ps(acc[m][0], xv, (__m512bh)w0);
            acc[m][1] = _mm512_dpbf16_ps(acc[m][1], xv, (__m512bh)w1);
            acc[m][2] = _mm512_dpbf16_ps(acc[m][2], xv, (__m512bh)w2);
            acc[m][3] = _mm512_dpbf16_ps(acc[m][3], xv, (__m512bh)w3);
        }
    }
    if (k < a.k) {
        const auto mask = static_cast<__mmask32>((1ull << (a.k - k)) - 1);
        const __m512i w0 = _mm512_maskz_loadu_epi16(mask, w + k);
        const __m512i w1 = _mm512_maskz_loadu_epi16(mask, w + ldw + k);
        const __m512i w2 = _mm512_maskz_loadu_epi16(mask, w + 2 * ldw + k);
        const __m512i w3 = _mm512_maskz_loadu_epi16(mask, w + 3 * ldw + k);
#pragma GCC unroll 8
        for (int m = 0; m < MB; ++m) {
            const __m512bh xv = (__m512bh)_mm512_maskz_loadu_epi16(mask, x + m * ldx + k);
            acc[m][0] = _mm512_dpbf16_ps(acc[m][0], xv, (__m512bh)w0);
            acc[m][1] = _mm512_dpbf16_ps(acc[m][1], xv, (__m512bh)w1);
            acc[m][2] = _mm512_dpbf16_ps(acc[m][2], xv, (__m512bh)w2);
            acc[m][3] = _mm512_dpbf16_ps(acc[m][3], xv, (__m512bh)w3);
        }
    }
    const __m128 bias = a.bias != nullptr ? widen_bf16x4(static_cast<const std::uint16_t*>(a.bias) + n) : _mm_setzero_ps();
    auto* y = static_cast<std::uint16_t*>(a.y) + m0 * a.y_stride + n;
#pragma GCC unroll 8
    for (int m = 0; m < MB; ++m)
        store_bf16x4(y + m * a.y_stride, _mm_add_ps(sum4(acc[m][0], acc[m][1], acc[m][2], acc[m][3]), bias));
}

template <int MB>
void bf16_block1(const RowMatmulArgs& a, std::int64_t m0, std::int64_t n) {
    const auto* x = static_cast<const std::uint16_t*>(a.x) + m0 * a.x_stride;
    const auto* w = static_cast<const std::uint16_t*>(a.w) + n * a.w_stride;
    __m512 acc[MB];
#pragma GCC unroll 8
    for (int m = 0; m < MB; ++m) acc[m] = _mm512_setzero_ps();
    std::int64_t k = 0;
    for (; k + 32 <= a.k; k += 32) {
        const __m512bh wv = (__m512bh)_mm512_loadu_si512(w + k);
#pragma GCC unroll 8
        for (int m = 0; m < MB; ++m)
            acc[m] = _mm512_dpbf16_ps(acc[m], (__m512bh)_mm512_loadu_si512(x + m * a.x_stride + k), wv);
    }
    if (k < a.k) {
        const auto mask = static_cast<__mmask32>((1ull << (a.k - k)) - 1);
        const __m512bh wv = (__m512bh)_mm512_maskz_loadu_epi16(mask, w + k);
#pragma GCC unroll 8
        for (int m = 0; m < MB; ++m)
            acc[m] = _mm512_dpbf16_ps(acc[m], (__m512bh)_mm512_maskz_loadu_epi16(mask, x + m * a.x_stride + k), wv);
    }
    const float bias = a.bias != nullptr ? widen_bf16(static_cast<const std::uint16_t*>(a.bias)[n]) : 0.0f;
    auto* y = static_cast<std::uint16_t*>(a.y) + m0 * a.y_stride + n;
#pragma GCC unroll 8
    for (int m = 0; m < MB; ++m) y[m * a.y_stride] = round_bf16(sum1(acc[m]) + bias);
}

// ---- float32: 16 elements per step ----

template <int MB>
void f32_block4(const RowMatmulArgs& a, std::int64_t m0, std::int64_t n) {
    const auto* x = static_cast<const float*>(a.x) + m0 * a.x_stride;
    const auto* w = static_cast<const float*>(a.w) + n * a.w_stride;
    const std::int64_t ldw = a.w_stride;
    const std::int64_t ldx = a.x_stride;
    __m512 acc[MB][4];
#pragma GCC unroll 8
    for (int m = 0; m < MB; ++m)
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) acc[m][j] = _mm512_setzero_ps();
    std::int64_t k = 0;
    for (; k + 16 <= a.k; k += 16) {
        const __m512 w0 = _mm512_loadu_ps(w + k);
        const __m512 w1 = _mm512_loadu_ps(w + ldw + k);
        const __m512 w2 = _mm512_loadu_ps(w + 2 * ldw + k);
        const __m512 w3 = _mm512_loadu_ps(w + 3 * ldw + k);
#pragma GCC unroll 8
        for (int m = 0; m < MB; ++m) {
            const __m512 xv = _mm512_loadu_ps(x + m * ldx + k);
            acc[m][0] = _mm512_fmadd_ps(xv, w0, acc[m][0]);
            acc[m][1] = _mm512_fmadd_ps(xv, w1, acc[m][1]);
            acc[m][2] = _mm512_fmadd_ps(xv, w2, acc[m][2]);
            acc[m][3] = _mm512_fmadd_ps(xv, w3, acc[m][3]);
        }
    }
    if (k < a.k) {
        const auto mask = static_cast<__mmask16>((1u << (a.k - k)) - 1);
        const __m512 w0 = _mm512_maskz_loadu_ps(mask, w + k);
        const __m512 w1 = _mm512_maskz_loadu_ps(mask, w + ldw + k);
        const __m512 w2 = _mm512_maskz_loadu_ps(mask, w + 2 * ldw + k);
        const __m512 w3 = _mm512_maskz_loadu_ps(mask, w + 3 * ldw + k);
#pragma GCC unroll 8
        for (int m = 0; m < MB; ++m) {
            const __m512 xv = _mm512_maskz_loadu_ps(mask, x + m * ldx + k);
            acc[m][0] = _mm512_fmadd_ps(xv, w0, acc[m][0]);
            acc[m][1] = _mm512_fmadd_ps(xv, w1, acc[m][1]);
            acc[m][2] = _mm512_fmadd_ps(xv, w2, acc[m][2]);
            acc[m][3] = _mm512_fmadd_ps(xv, w3, acc[m][3]);
        }
    }
    const __m128 bias = a.bias != nullptr ? _mm_loadu_ps(static_cast<const float*>(a.bias) + n) : _mm_setzero_ps();
    auto* y = static_cast<float*>(a.y) + m0 * a.y_stride + n;
#pragma GCC unroll 8
    for (int m = 0; m < MB; ++m)
        _mm_storeu_ps(y + m * a.y_stride, _mm_add_ps(sum4(acc[m][0], acc[m][1], acc[m][2], acc[m][3]), bias));
}

template <int MB>
void f32_block1(const RowMatmulArgs& a, std::int64_t m0, std::int64_t n) {
    const auto* x = static_cast<const float*>(a.x) + m0 * a.x_stride;
    const auto* w = static_cast<const float*>(a.w) + n * a.w_stride;
    __m512 acc[MB];
#pragma GCC unroll 8
    for (int m = 0; m < MB; ++m) acc[m] = _mm512_setzero_ps();
    std::int64_t k = 0;
    for (; k + 16 <= a.k; k += 16) {
        const __m512 wv = _mm512_loadu_ps(w + k);
#pragma GCC unroll 8
        for (int m = 0; m < MB; ++m) acc[m] = _mm512_fmadd_ps(_mm512_loadu_ps(x + m * a.x_stride + k), wv, acc[m]);
    }
    if (k < a.k) {
        const auto mask = static_cast<__mmask16>((1u << (a.k - k)) - 1);
        const __m512 wv = _mm512_maskz_loadu_ps(mask, w + k);
#pragma GCC unroll 8
        for (int m = 0; m < MB; ++m)
            acc[m] = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(mask, x + m * a.x_stride + k), wv, acc[m]);
    }
    const float bias = a.bias != nullptr ? static_cast<const float*>(a.bias)[n] : 0.0f;
    auto* y = static_cast<float*>(a.y) + m0 * a.y_stride + n;
#pragma GCC unroll 8
    for (int m = 0; m < MB; ++m) y[m * a.y_stride] = sum1(acc[m]) + bias;
}

using BlockFn = void (*)(const RowMatmulArgs&, std::int64_t, std::int64_t);


constexpr BlockFn bf16_four[kRowBlock + 1] = {nullptr,          bf16_block4<1>, bf16_block4<2>, bf16_block4<3>,
                                              bf16_block4<4>, bf16_block4<5>, bf16_block4<6>};
constexpr BlockFn bf16_one[kRowBlock + 1] = {nullptr,          bf16_block1<1>, bf16_block1<2>, bf16_block1<3>,
                                             bf16_block1<4>, bf16_block1<5>, bf16_block1<6>};
constexpr BlockFn f32_four[kRowBlock + 1] = {nullptr,         f32_block4<1>, f32_block4<2>, f32_block4<3>,
                                             f32_block4<4>, f32_block4<5>, f32_block4<6>};
constexpr BlockFn f32_one[kRowBlock + 1] = {nullptr,         f32_block1<1>, f32_block1<2>, f32_block1<3>,
                                            f32_block1<4>, f32_block1<5>, f32_block1<6>};

void run(const RowMatmulArgs& a, std::int64_t n_begin, std::int64_t n_end, const BlockFn* four, const BlockFn* one) {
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

}  // namespace

void row_matmul_avx512(const RowMatmulArgs& args, std::int64_t n_begin, std::int64_t n_end) {
    if (args.type == ElementType::BFloat16)
        run(args, n_begin, n_end, bf16_four, bf16_one);
    else
        run(args, n_begin, n_end, f32_four, f32_one);
}

}  // namespace tessalin::kernels

#else

namespace tessalin::kernels {

void row_matmul_avx512(const RowMatmulArgs& args, std::int64_t n_begin, std::int64_t n_end) {
    row_matmul_portable(args, n_begin, n_end);
}

}  // namespace tessalin::kernels

#endif
