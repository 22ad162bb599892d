// AVX2/FMA bodies of row_matmul. This file alone is compiled for AVX2 (see CMakeLists.txt); it
// defines nothing with external linkage beyond row_matmul_avx2.

#include "kernels/row_matmul.hpp"

#if defined(__AVX2__) && defined(__FMA__)

#include <immintrin.h>

#include <cstdint>
#include <cstring>

namespace tessalin::kernels {

namespace {

constexpr int kRowBlock = 2;  // rows per block: 2 rows x 4 outputs = 8 accumulators

float widen(std::uint16_t bits) {
    const std::uint32_t wide = static_cast<std::uint32_t>(bits) << 16;
    float value;
    std::memcpy(&value, &wide, sizeof(value));
    return value;
}

std::uint16_t narrow(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    if ((bits & 0x7fffffffu) > 0x7f800000u) return static_cast<std::uint16_t>((bits >> 16) | 0x0040u);
    bits += 0x7fffu + ((bits >> 16) & 1u);
    return static_cast<std::uint16_t>(bits >> 16);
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

struct Bf16 {
    using Element = std::uint16_t;
    static __m256 load(const Element* p) {
        const __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(bits), 16));
    }
    static float scalar(Element v) { return widen(v); }
    static void store(Element* p, float v) { *p = narrow(v); }
};

struct F32 {
    using Element = float;
    static __m256 load(const Element* p) { return _mm256_loadu_ps(p); }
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
    for (int m = 0; m < MB; ++m)
        for (int j = 0; j < 4; ++j) acc[m][j] = _mm256_setzero_ps();
    std::int64_t k = 0;
    for (; k + 8 <= a.k; k += 8) {
        const __m256 w0 = T::load(w + k);
        const __m256 w1 = T::load(w + ldw + k);
        const __m256 w2 = T::load(w + 2 * ldw + k);
        const __m256 w3 = T::load(w + 3 * ldw + k);
        for (int m = 0; m < MB; ++m) {
            const __m256 xv = T::load(x + m * ldx + k);
            acc[m][0] = _mm256_fmadd_ps(xv, w0, acc[m][0]);
            acc[m][1] = _mm256_fmadd_ps(xv, w1, acc[m][1]);
            acc[m][2] = _mm256_fmadd_ps(xv, w2, acc[m][2]);
            acc[m][3] = _mm256_fmadd_ps(xv, w3, acc[m][3]);
        }
    }
    auto* y = static_cast<E*>(a.y) + m0 * a.y_stride + n;
    const auto* bias = static_cast<const E*>(a.bias);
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
    for (int m = 0; m < MB; ++m) acc[m] = _mm256_setzero_ps();
    std::int64_t k = 0;
    for (; k + 8 <= a.k; k += 8) {
        const __m256 wv = T::load(w + k);
        for (int m = 0; m < MB; ++m) acc[m] = _mm256_fmadd_ps(T::load(x + m * a.x_stride + k), wv, acc[m]);
    }
    auto* y = static_cast<E*>(a.y) + m0 * a.y_stride + n;
    const auto* bias = static_cast<const E*>(a.bias);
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
