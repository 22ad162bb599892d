// The bfloat16 body of row_matmul on AVX-512 with the bfloat16 dot products (VDPBF16PS). This
// file alone is compiled with them (see CMakeLists.txt); it defines nothing with external linkage
// beyond row_matmul_avx512_bf16, so no code built for this level can stand in for a function of a
// lower one.

#include "kernels/row_matmul.hpp"

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VL__) && defined(__AVX512BF16__)

#include "kernels/row_matmul_avx512_lanes.hpp"

namespace tessalin::kernels {

namespace {


// ---- bfloat16: pairs along k, 32 elements per step ----

template <int MB>
void bf16_block4(const RowMatmulArgs& a, std::int64_t m0, std::int64_t n) {
    // Same row-by-output blocking as the widened body, but VDPBF16PS multiplies each 32-bit lane's
    // bfloat16 pair, x[k+2i]*w[k+2i] + x[k+2i+1]*w[k+2i+1], and adds it to that f32 lane. The
    // pairs need no widening, and one instruction covers 32 elements.
    const auto* x = static_cast<const std::uint16_t*>(a.x) + m0 * a.x_stride;
    const auto* w = static_cast<const std::uint16_t*>(a.w) + n * a.w_stride;
    const std::int64_t ldw = a.w_stride;
    const std::int64_t ldx = a.x_stride;
    // For MB = 6 this is 24 accumulators, alongside four weight vectors and one row vector.
    __m512 acc[MB][4];
#pragma GCC unroll 8
    for (int m = 0; m < MB; ++m)
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) acc[m][j] = _mm512_setzero_ps();
    std::int64_t k = 0;
    // 32 bfloat16 per step. Weight rows are loaded as raw integer vectors and only reinterpreted
    // as pairs for the dot product.
    for (; k + 32 <= a.k; k += 32) {
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) prefetch_row_ahead(w + j * ldw + k);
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
    // Tail of 1 to 31 elements, loaded with zeroes beyond the mask. With an odd count such as 5,
    // the third pair holds element 4 and a zero, so there the dot product adds only x[k+4]*w[k+4].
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
    // The dot products leave f32 sums. The bias is widened and added in f32, and store_bf16x4 then
    // rounds each of the four outputs once.
    const __m128 bias = a.bias != nullptr ? widen_bf16x4(static_cast<const std::uint16_t*>(a.bias) + n) : _mm_setzero_ps();
    auto* y = static_cast<std::uint16_t*>(a.y) + m0 * a.y_stride + n;
#pragma GCC unroll 8
    for (int m = 0; m < MB; ++m)
        store_bf16x4(y + m * a.y_stride, _mm_add_ps(sum4(acc[m][0], acc[m][1], acc[m][2], acc[m][3]), bias));
}

// One weight row against MB rows, for the outputs left after the blocks of four: one dot product
// per row per 32 elements.
template <int MB>
void bf16_block1(const RowMatmulArgs& a, std::int64_t m0, std::int64_t n) {
    const auto* x = static_cast<const std::uint16_t*>(a.x) + m0 * a.x_stride;
    const auto* w = static_cast<const std::uint16_t*>(a.w) + n * a.w_stride;
    __m512 acc[MB];
#pragma GCC unroll 8
    for (int m = 0; m < MB; ++m) acc[m] = _mm512_setzero_ps();
    std::int64_t k = 0;
    for (; k + 32 <= a.k; k += 32) {
        prefetch_row_ahead(w + k);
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
    // The bias of output n, or zero. round_bf16 rounds the f32 total to nearest even.
    const float bias = a.bias != nullptr ? widen_bf16(static_cast<const std::uint16_t*>(a.bias)[n]) : 0.0f;
    auto* y = static_cast<std::uint16_t*>(a.y) + m0 * a.y_stride + n;
#pragma GCC unroll 8
    for (int m = 0; m < MB; ++m) y[m * a.y_stride] = round_bf16(sum1(acc[m]) + bias);
}


// Indexed by a block's row count, as in the widened file; slot 0 is never taken.
constexpr BlockFn bf16_four[kRowBlock + 1] = {nullptr,          bf16_block4<1>, bf16_block4<2>, bf16_block4<3>,
                                              bf16_block4<4>, bf16_block4<5>, bf16_block4<6>};
constexpr BlockFn bf16_one[kRowBlock + 1] = {nullptr,          bf16_block1<1>, bf16_block1<2>, bf16_block1<3>,
                                             bf16_block1<4>, bf16_block1<5>, bf16_block1<6>};


}  // namespace

// Uses the bfloat16 tables whatever args.type is; this file has no float32 path.
void row_matmul_avx512_bf16(const RowMatmulArgs& args, std::int64_t n_begin, std::int64_t n_end) {
    run_row_blocks(args, n_begin, n_end, bf16_four, bf16_one);
}

}  // namespace tessalin::kernels

#else

namespace tessalin::kernels {

// Built without the AVX-512 bfloat16 flags, the same name forwards to the portable body.
void row_matmul_avx512_bf16(const RowMatmulArgs& args, std::int64_t n_begin, std::int64_t n_end) {
    row_matmul_portable(args, n_begin, n_end);
}

}  // namespace tessalin::kernels

#endif
