// AVX2/FMA bodies of row_matmul. This file alone is compiled for AVX2 (see CMakeLists.txt); it
// defines nothing with external linkage beyond row_matmul_avx2.

#include "kernels/row_matmul.hpp"

#if defined(__AVX2__) && defined(__FMA__)

#include <immintrin.h>

#include <cstdint>

#include "kernels/bfloat16_bits.hpp"

namespace tessalin::kernels {

namespace {

constexpr int kRowBlock = 2;  // rows per block: 2 rows x 4 outputs = 8 accumulators
// How far ahead each weight row is fetched: with four rows read side by side, the processor's
// own prefetchers keep too few lines in flight for one core to reach its share of the bandwidth.
constexpr std::int64_t kPrefetchBytes = 1024;

template <typename E>
inline void prefetch_ahead(const E* p) {
    _mm_prefetch(reinterpret_cast<const char*>(p) + kPrefetchBytes, _MM_HINT_T0);
}

// {sum(a0), sum(a1), sum(a2), sum(a3)}.
inline __m128 sum4(__m256 a0, __m256 a1, __m256 a2, __m256 a3) {
    const __m256 h = _mm256_hadd_ps(_mm256_hadd_ps(a0, a1), _mm256_hadd_ps(a2, a3));
    return _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
}

inline float sum1(__m256 a) {
    const __m128 s = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
    const __m128 t = _mm_add_ps(s, _mm_movehl_ps(s, s));
    return _mm_cvtss_f32(_mm_add_ss(t, _mm_movehdup_ps(t)));
}

// Hides a pointer's value from the optimizer, so that a second pass over the same elements loads
// them again instead of keeping the first pass's registers alive for it.
template <typename T>
inline const T* reloaded(const T* p) {
    __asm__("" : "+r"(p));
    return p;
}

// The element types as the blocks take them: a step of kStep elements of k is kHalves passes of
// one 8-lane f32 vector per row and weight row, pass h loaded by load(p, h). bfloat16 steps are
// 16 elements (8 k pairs): the even k widened by a 16-bit shift, the odd k by clearing the low
// halves, with no shuffle; the partial sums take the even and the odd k alike.
struct Bf16 {
    using Element = std::uint16_t;
    static constexpr int kStep = 16;
    static constexpr int kHalves = 2;
    static __m256 load(const Element* p, int half) {
        const __m256i pairs = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        if (half == 0) return _mm256_castsi256_ps(_mm256_slli_epi32(pairs, 16));
        return _mm256_castsi256_ps(_mm256_and_si256(pairs, _mm256_set1_epi32(static_cast<int>(0xffff0000u))));
    }
    static float scalar(Element v) { return bfloat16_to_float(v); }
    static void store(Element* p, float v) { *p = float_to_bfloat16(v); }
};

struct F32 {
    using Element = float;
    static constexpr int kStep = 8;
    static constexpr int kHalves = 1;
    static __m256 load(const Element* p, int) { return _mm256_loadu_ps(p); }
    static float scalar(Element v) { return v; }
    static void store(Element* p, float v) { *p = v; }
};

template <typename T, int MB>
void block4(const RowMatmulArgs& a, std::int64_t m0, std::int64_t n) {
    using E = typename T::Element;
    const auto* x = static_cast<const E*>(a.x) + m0 * a.x_stride;
    const auto* w = static_cast<const E*>(a.w) + n * a.w_stride;
    const std::int64_t ldw = a.w_stride;
    const std::int64_t ldx = a.x_stride;
    __m256 acc[MB][4];
#pragma GCC unroll 2
    for (int m = 0; m < MB; ++m)
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) acc[m][j] = _mm256_setzero_ps();
    std::int64_t k = 0;
    for (; k + T::kStep <= a.k; k += T::kStep) {
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) prefetch_ahead(w + j * ldw + k);
#pragma GCC unroll 2
        for (int h = 0; h < T::kHalves; ++h) {
            const E* wk = (h == 0 ? w : reloaded(w)) + k;
            const E* xk = (h == 0 ? x : reloaded(x)) + k;
            const __m256 w0 = T::load(wk, h);
            const __m256 w1 = T::load(wk + ldw, h);
            const __m256 w2 = T::load(wk + 2 * ldw, h);
            const __m256 w3 = T::load(wk + 3 * ldw, h);
#pragma GCC unroll 2
            for (int m = 0; m < MB; ++m) {
                const __m256 xv = T::load(xk + m * ldx, h);
                acc[m][0] = _mm256_fmadd_ps(xv, w0, acc[m][0]);
                acc[m][1] = _mm256_fmadd_ps(xv, w1, acc[m][1]);
                acc[m][2] = _mm256_fmadd_ps(xv, w2, acc[m][2]);
                acc[m][3] = _mm256_fmadd_ps(xv, w3, acc[m][3]);
            }
        }
    }
    auto* y = static_cast<E*>(a.y) + m0 * a.y_stride + n;
    const auto* bias = static_cast<const E*>(a.bias);
#pragma GCC unroll 2
    for (int m = 0; m < MB; ++m) {
        float sums[4];
        _mm_storeu_ps(sums, sum4(acc[m][0], acc[m][1], acc[m][2], acc[m][3]));
        for (int j = 0; j < 4; ++j) {
            float tail = 0.0f;
            for (std::int64_t t = k; t < a.k; ++t) tail += T::scalar(x[m * ldx + t]) * T::scalar(w[j * ldw + t]);
            float total = sums[j] + tail;
            if (bias != nullptr) total += T::scalar(bias[n + j]);
            T::store(y + m * a.y_stride + j, total);
        }
    }
}

template <typename T, int MB>
void block1(const RowMatmulArgs& a, std::int64_t m0, std::int64_t n) {
    using E = typename T::Element;
    const auto* x = static_cast<const E*>(a.x) + m0 * a.x_stride;
    const auto* w = static_cast<const E*>(a.w) + n * a.w_stride;
    __m256 acc[MB];
#pragma GCC unroll 2
    for (int m = 0; m < MB; ++m) acc[m] = _mm256_setzero_ps();
    std::int64_t k = 0;
    for (; k + T::kStep <= a.k; k += T::kStep) {
        prefetch_ahead(w + k);
#pragma GCC unroll 2
        for (int h = 0; h < T::kHalves; ++h) {
            const __m256 wv = T::load(w + k, h);
#pragma GCC unroll 2
            for (int m = 0; m < MB; ++m) acc[m] = _mm256_fmadd_ps(T::load(x + m * a.x_stride + k, h), wv, acc[m]);
        }
    }
    auto* y = static_cast<E*>(a.y) + m0 * a.y_stride + n;
    const auto* bias = static_cast<const E*>(a.bias);
#pragma GCC unroll 2
    for (int m = 0; m < MB; ++m) {
        float tail = 0.0f;
        for (std::int64_t t = k; t < a.k; ++t) tail += T::scalar(x[m * a.x_stride + t]) * T::scalar(w[t]);
        float total = sum1(acc[m]) + tail;
        if (bias != nullptr) total += T::scalar(bias[n]);
        T::store(y + m * a.y_stride, total);
    }
}

template <typename T>
void run(const RowMatmulArgs& a, std::int64_t n_begin, std::int64_t n_end) {
    std::int64_t n = n_begin;
    for (; n + 4 <= n_end; n += 4)
        for (std::int64_t m = 0; m < a.rows; m += kRowBlock) {
            if (a.rows - m >= 2)
                block4<T, 2>(a, m, n);
            else
                block4<T, 1>(a, m, n);
        }
    for (; n < n_end; ++n)
        for (std::int64_t m = 0; m < a.rows; m += kRowBlock) {
            if (a.rows - m >= 2)
                block1<T, 2>(a, m, n);
            else
                block1<T, 1>(a, m, n);
        }
}

}  // namespace

void row_matmul_avx2(const RowMatmulArgs& args, std::int64_t n_begin, std::int64_t n_end) {
    if (args.type == ElementType::BFloat16)
        run<Bf16>(args, n_begin, n_end);
    else
        run<F32>(args, n_begin, n_end);
}

}  // namespace tessalin::kernels

#else

namespace tessalin::kernels {

void row_matmul_avx2(const RowMatmulArgs& args, std::int64_t n_begin, std::int64_t n_end) {
    row_matmul_portable(args, n_begin, n_end);
}

}  // namespace tessalin::kernels

#endif
