// AVX-512 F/BW/VL/DQ bodies of row_matmul: float32, and bfloat16 widened to f32 for the
// multiply-adds (for processors without the bfloat16 dot products; bfloat16 on those with them
// takes row_matmul_avx512_bf16). This file alone is compiled for AVX-512 without the bfloat16
// extension (see CMakeLists.txt); it defines nothing with external linkage beyond
// row_matmul_avx512, so no code built for AVX-512 can stand in for a portable function.

#include "kernels/row_matmul.hpp"

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VL__) && defined(__AVX512DQ__)

#include "kernels/row_matmul_avx512_lanes.hpp"

namespace tessalin::kernels {

namespace {


// ---- bfloat16: 32 elements per step, each vector split into its even and odd k ----
// The even k of 32 elements are widened by a shift, the odd ones by a load that zeroes the low
// halves (load_even_halves, load_odd_halves), and both go into the same accumulators: no shuffles,
// and the weights need no registers beyond the k half in use.

struct EvenHalves {
    // Each functor is its own type, so the generic lambda `half` in bf16_block4 gets one
    // instantiation per load, with the load helper known at compile time and open to inlining.
    __m512 operator()(const std::uint16_t* p, __mmask32 mask) const { return load_even_halves(p, mask); }
};
// The odd-k counterpart: each lane keeps element 2i+1 in its high half with the low half zeroed,
// and that bit pattern already is that bfloat16 as f32.
struct OddHalves {
    __m512 operator()(const std::uint16_t* p, __mmask32 mask) const { return load_odd_halves(p, mask); }
};

// Computes y[m0+m][n+j] = sum over k of x[m0+m][k]*w[n+j][k] + bias[n+j] for m below MB and j
// below 4. Each acc[m][j] collects 16 lane-wise partial sums, and sum4 folds a row's four
// accumulators into one vector of four outputs. With MB = 6 that is 24 accumulators plus four
// weight vectors and one row vector, 29 of the 32 zmm registers.
template <int MB>
void bf16_block4(const RowMatmulArgs& a, std::int64_t m0, std::int64_t n) {
    // Strides count elements, not bytes, since the pointers are typed; x starts at row m0 and w at
    // weight row n.
    const auto* x = static_cast<const std::uint16_t*>(a.x) + m0 * a.x_stride;
    const auto* w = static_cast<const std::uint16_t*>(a.w) + n * a.w_stride;
    const std::int64_t ldw = a.w_stride;
    const std::int64_t ldx = a.x_stride;
    __m512 acc[MB][4];
#pragma GCC unroll 8
    for (int m = 0; m < MB; ++m)
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) acc[m][j] = _mm512_setzero_ps();
    // One k half of 32 elements at k: the four weight rows are loaded once and reused by all MB
    // rows. Even and odd products land in the same lanes, lane i summing k+2i and k+2i+1, and the
    // final reduction adds every lane whatever the order.
    const auto half = [&](std::int64_t k, __mmask32 mask, auto load) {
        __m512 wv[4];
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) wv[j] = load(w + j * ldw + k, mask);
#pragma GCC unroll 8
        for (int m = 0; m < MB; ++m) {
            const __m512 xv = load(x + m * ldx + k, mask);
#pragma GCC unroll 4
            for (int j = 0; j < 4; ++j) acc[m][j] = _mm512_fmadd_ps(xv, wv[j], acc[m][j]);
        }
    };
    std::int64_t k = 0;
    // Whole steps of 32 bfloat16 (64 bytes per row). Only the four weight rows are prefetched,
    // 1024 bytes (512 elements) ahead of the current step.
    for (; k + 32 <= a.k; k += 32) {
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) prefetch_row_ahead(w + j * ldw + k);
        half(k, ~__mmask32{0}, EvenHalves());
        half(k, ~__mmask32{0}, OddHalves());
    }
    // Tail of 1 to 31 elements. For example, a.k = 70 runs steps at k = 0 and 32, then k = 64 with
    // mask (1 << 6) - 1 = 0x3f. Masked-off elements load as zero, so their products add nothing;
    // an odd count leaves the last lane's odd half zero.
    if (k < a.k) {
        const auto mask = static_cast<__mmask32>((1ull << (a.k - k)) - 1);
        half(k, mask, EvenHalves());
        half(k, mask, OddHalves());
    }
    // The four bfloat16 biases at n..n+3, widened, or zero when there is no bias. They are added
    // in f32 before the single rounding to bfloat16 in store_bf16x4.
    const __m128 bias = a.bias != nullptr ? widen_bf16x4(static_cast<const std::uint16_t*>(a.bias) + n) : _mm_setzero_ps();
    auto* y = static_cast<std::uint16_t*>(a.y) + m0 * a.y_stride + n;
#pragma GCC unroll 8
    for (int m = 0; m < MB; ++m)
        store_bf16x4(y + m * a.y_stride, _mm_add_ps(sum4(acc[m][0], acc[m][1], acc[m][2], acc[m][3]), bias));
}

// Single-output variant for the outputs left when fewer than four remain: one weight row against
// MB rows, with even and odd weights both held at once, so MB accumulators plus two weight
// vectors.
template <int MB>
void bf16_block1(const RowMatmulArgs& a, std::int64_t m0, std::int64_t n) {
    const auto* x = static_cast<const std::uint16_t*>(a.x) + m0 * a.x_stride;
    const auto* w = static_cast<const std::uint16_t*>(a.w) + n * a.w_stride;
    __m512 acc[MB];
#pragma GCC unroll 8
    for (int m = 0; m < MB; ++m) acc[m] = _mm512_setzero_ps();
    // One 32-element step: both halves of a row go into acc[m] back to back, so no row needs
    // separate even and odd sums.
    const auto step = [&](std::int64_t k, __mmask32 mask) {
        const __m512 we = load_even_halves(w + k, mask);
        const __m512 wo = load_odd_halves(w + k, mask);
#pragma GCC unroll 8
        for (int m = 0; m < MB; ++m) {
            acc[m] = _mm512_fmadd_ps(load_even_halves(x + m * a.x_stride + k, mask), we, acc[m]);
            acc[m] = _mm512_fmadd_ps(load_odd_halves(x + m * a.x_stride + k, mask), wo, acc[m]);
        }
    };
    std::int64_t k = 0;
    for (; k + 32 <= a.k; k += 32) {
        prefetch_row_ahead(w + k);
        step(k, ~__mmask32{0});
    }
    // Tail as in bf16_block4; the shift stays below 32 because a.k - k is at most 31 here.
    if (k < a.k) step(k, static_cast<__mmask32>((1ull << (a.k - k)) - 1));
    // The bias of output n, widened. sum1 reduces the 16 lanes, and round_bf16 rounds the f32
    // total once, to nearest even.
    const float bias = a.bias != nullptr ? widen_bf16(static_cast<const std::uint16_t*>(a.bias)[n]) : 0.0f;
    auto* y = static_cast<std::uint16_t*>(a.y) + m0 * a.y_stride + n;
#pragma GCC unroll 8
    for (int m = 0; m < MB; ++m) y[m * a.y_stride] = round_bf16(sum1(acc[m]) + bias);
}

// ---- float32: 16 elements per step ----

template <int MB>
void f32_block4(const RowMatmulArgs& a, std::int64_t m0, std::int64_t n) {
    // Same blocking as bf16_block4 for float32: 16 elements per step, with the four weight vectors
    // loaded once per step and kept live across the MB rows.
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
    // k advances by 16 floats (64 bytes); the prefetch runs 1024 bytes, that is 256 floats, ahead
    // in each weight row.
    for (; k + 16 <= a.k; k += 16) {
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) prefetch_row_ahead(w + j * ldw + k);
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
    // Tail of 1 to 15 floats. For example, a.k = 20 runs one step at k = 0, then mask (1u << 4) -
    // 1 = 0xf at k = 16; zeroed lanes contribute zero products.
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
    // Four float biases at n..n+3, matching the order in which sum4 packs a row's four outputs.
    const __m128 bias = a.bias != nullptr ? _mm_loadu_ps(static_cast<const float*>(a.bias) + n) : _mm_setzero_ps();
    auto* y = static_cast<float*>(a.y) + m0 * a.y_stride + n;
#pragma GCC unroll 8
    for (int m = 0; m < MB; ++m)
        _mm_storeu_ps(y + m * a.y_stride, _mm_add_ps(sum4(acc[m][0], acc[m][1], acc[m][2], acc[m][3]), bias));
}

// One output n against MB rows, for the outputs left past the last block of four.
template <int MB>
void f32_block1(const RowMatmulArgs& a, std::int64_t m0, std::int64_t n) {
    const auto* x = static_cast<const float*>(a.x) + m0 * a.x_stride;
    const auto* w = static_cast<const float*>(a.w) + n * a.w_stride;
    __m512 acc[MB];
#pragma GCC unroll 8
    for (int m = 0; m < MB; ++m) acc[m] = _mm512_setzero_ps();
    std::int64_t k = 0;
    for (; k + 16 <= a.k; k += 16) {
        prefetch_row_ahead(w + k);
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
    // Outputs stay float32, so the sum plus bias is stored with no rounding step.
    const float bias = a.bias != nullptr ? static_cast<const float*>(a.bias)[n] : 0.0f;
    auto* y = static_cast<float*>(a.y) + m0 * a.y_stride + n;
#pragma GCC unroll 8
    for (int m = 0; m < MB; ++m) y[m * a.y_stride] = sum1(acc[m]) + bias;
}


// Tables indexed by a block's row count, 1 to kRowBlock. Slot 0 is null, and run_row_blocks never
// picks it because a block has at least one row. For example, 14 rows run blocks of 6 and 6, then
// slot 2.
constexpr BlockFn bf16_four[kRowBlock + 1] = {nullptr,          bf16_block4<1>, bf16_block4<2>, bf16_block4<3>,
                                              bf16_block4<4>, bf16_block4<5>, bf16_block4<6>};
constexpr BlockFn bf16_one[kRowBlock + 1] = {nullptr,          bf16_block1<1>, bf16_block1<2>, bf16_block1<3>,
                                             bf16_block1<4>, bf16_block1<5>, bf16_block1<6>};
constexpr BlockFn f32_four[kRowBlock + 1] = {nullptr,         f32_block4<1>, f32_block4<2>, f32_block4<3>,
                                             f32_block4<4>, f32_block4<5>, f32_block4<6>};
constexpr BlockFn f32_one[kRowBlock + 1] = {nullptr,         f32_block1<1>, f32_block1<2>, f32_block1<3>,
                                            f32_block1<4>, f32_block1<5>, f32_block1<6>};


}  // namespace

// Computes outputs n_begin..n_end-1 for every row. run_row_blocks takes them four at a time
// through the *_four table, then the rest one by one; for example, n 0..9 runs as blocks at 0 and
// 4 and singles at 8 and 9. Any type other than BFloat16 takes the float32 bodies.
void row_matmul_avx512(const RowMatmulArgs& args, std::int64_t n_begin, std::int64_t n_end) {
    if (args.type == ElementType::BFloat16)
        run_row_blocks(args, n_begin, n_end, bf16_four, bf16_one);
    else
        run_row_blocks(args, n_begin, n_end, f32_four, f32_one);
}

}  // namespace tessalin::kernels

#else

namespace tessalin::kernels {

// Without the AVX-512 F/BW/VL/DQ flags, this name forwards to the portable body with the same
// arguments, so callers can name row_matmul_avx512 in every build.
void row_matmul_avx512(const RowMatmulArgs& args, std::int64_t n_begin, std::int64_t n_end) {
    row_matmul_portable(args, n_begin, n_end);
}

}  // namespace tessalin::kernels

#endif
