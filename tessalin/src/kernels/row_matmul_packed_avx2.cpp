// AVX2/FMA bodies of the panel kernel: float32, and bfloat16 panels widened to f32 in registers,
// against rows copied as f32 tiles. Each 16-output panel step is two 8-lane vectors, so a tile
// keeps 2 accumulators per row, one panel's two weight vectors and a broadcast in the 16
// registers: 6 rows in float32, 5 in bfloat16 beside the widening's mask. This file alone is
// compiled for AVX2 (see CMakeLists.txt); it defines nothing with external linkage beyond
// row_matmul_panels_avx2.

#include "kernels/row_matmul_packed.hpp"

#if defined(__AVX2__) && defined(__FMA__)

#include <immintrin.h>

#include <array>
#include <cstdint>
#include <utility>

#include "kernels/bfloat16_bits.hpp"
#include "kernels/row_matmul_packed_passes.hpp"

namespace tessalin::kernels {

namespace {

// How far ahead of the k step in use the weights are fetched: about a DRAM latency of steps. The
// panels of a call lie one after another, so near a panel's end this reaches into the next one.
constexpr std::int64_t kPrefetchBytes = 2048;

// Adds the bias to one panel's 16 sums per row (two vectors each) and stores the outputs that
// exist, rounded to bfloat16 or as they are. Always inlined: a call would take the sums out of
// registers, and GCC then writes them to memory on every step of the loop before it.
template <typename Element, int MB>
[[gnu::always_inline]] inline void store_panel(const PanelMatmulArgs& a, const __m256 (&acc)[MB][2], PanelTileTarget target) {
    const std::int64_t n0 = target.first_output;
    const std::int64_t count = a.n - n0 < kPanelOutputs ? a.n - n0 : kPanelOutputs;
    const auto* bias = static_cast<const Element*>(a.bias);
    auto* y = static_cast<Element*>(a.y) + target.first_row * a.y_stride + n0;
    // Unrolled, so that the sums stay in registers up to here.
#pragma GCC unroll 6
    for (int m = 0; m < MB; ++m) {
        float sums[kPanelOutputs];
        _mm256_storeu_ps(sums, acc[m][0]);
        _mm256_storeu_ps(sums + 8, acc[m][1]);
        for (std::int64_t o = 0; o < count; ++o) {
            if constexpr (sizeof(Element) == 2)
                y[m * a.y_stride + o] =
                    float_to_bfloat16(bias != nullptr ? sums[o] + bfloat16_to_float(bias[n0 + o]) : sums[o]);
            else
                y[m * a.y_stride + o] = bias != nullptr ? sums[o] + bias[n0 + o] : sums[o];
        }
    }
}

// acc[m] += x[m] * (w0, w1) for the MB rows' elements of one k step.
template <int MB>
inline void multiply_add(__m256 (&acc)[MB][2], const float* x, __m256 w0, __m256 w1) {
#pragma GCC unroll 6
    for (int m = 0; m < MB; ++m) {
        const __m256 xv = _mm256_broadcast_ss(x + m);
        acc[m][0] = _mm256_fmadd_ps(xv, w0, acc[m][0]);
        acc[m][1] = _mm256_fmadd_ps(xv, w1, acc[m][1]);
        // Keeps each row's sums where they are: without this GCC moves the broadcasts ahead of
        // the multiply-adds and spills sums to the stack.
        __asm__("" : "+x"(acc[m][0]), "+x"(acc[m][1]));
    }
}

// One tile of MB rows against one panel. In bfloat16 each k pair is two 256-bit loads of the
// panel, widened in place: the even k by shifting each 32-bit lane left by 16, the odd k by
// clearing its low half.
template <int MB>
void bf16_tile(const PanelMatmulArgs& a, const float* x, const std::uint16_t* panel, PanelTileTarget target) {
    const std::int64_t pairs = panel_inner_size(a.type, a.k) / 2;
    const __m256i high = _mm256_set1_epi32(static_cast<int>(0xffff0000u));
    __m256 acc[MB][2];
#pragma GCC unroll 6
    for (int m = 0; m < MB; ++m) acc[m][0] = acc[m][1] = _mm256_setzero_ps();
    for (std::int64_t p = 0; p < pairs; ++p) {
        const std::uint16_t* w = panel + p * 32;
        _mm_prefetch(reinterpret_cast<const char*>(w) + kPrefetchBytes, _MM_HINT_T0);
        const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
        const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 16));
        const float* xs = x + p * 2 * MB;
        multiply_add<MB>(acc, xs, _mm256_castsi256_ps(_mm256_slli_epi32(w0, 16)),
                         _mm256_castsi256_ps(_mm256_slli_epi32(w1, 16)));
        multiply_add<MB>(acc, xs + MB, _mm256_castsi256_ps(_mm256_and_si256(w0, high)),
                         _mm256_castsi256_ps(_mm256_and_si256(w1, high)));
    }
    store_panel<std::uint16_t, MB>(a, acc, target);
}

template <int MB>
void f32_tile(const PanelMatmulArgs& a, const float* x, const float* panel, PanelTileTarget target) {
    __m256 acc[MB][2];
#pragma GCC unroll 6
    for (int m = 0; m < MB; ++m) acc[m][0] = acc[m][1] = _mm256_setzero_ps();
    for (std::int64_t k = 0; k < a.k; ++k) {
        const float* w = panel + k * 16;
        _mm_prefetch(reinterpret_cast<const char*>(w) + kPrefetchBytes, _MM_HINT_T0);
        multiply_add<MB>(acc, x + k * MB, _mm256_loadu_ps(w), _mm256_loadu_ps(w + 8));
    }
    store_panel<float, MB>(a, acc, target);
}

using Bf16Tables = PanelTileTables<float, std::uint16_t, kAvx2Bf16PanelTileRows, 1>;
using F32Tables = PanelTileTables<float, float, kAvx2PanelTileRows, 1>;

template <std::size_t... I>
constexpr Bf16Tables bf16_tiles(std::index_sequence<I...>) {
    return {Bf16Tables::value_type{bf16_tile<static_cast<int>(I) + 1>...}};
}
template <std::size_t... I>
constexpr F32Tables f32_tiles(std::index_sequence<I...>) {
    return {F32Tables::value_type{f32_tile<static_cast<int>(I) + 1>...}};
}
constexpr Bf16Tables kBf16Tiles = bf16_tiles(std::make_index_sequence<kAvx2Bf16PanelTileRows>());
constexpr F32Tables kF32Tiles = f32_tiles(std::make_index_sequence<kAvx2PanelTileRows>());

}  // namespace

void row_matmul_panels_avx2(const PanelMatmulArgs& args, std::int64_t panel_begin, std::int64_t panel_end) {
    if (args.type == ElementType::BFloat16)
        run_panel_tiles(args, panel_begin, panel_end, kBf16Tiles);
    else
        run_panel_tiles(args, panel_begin, panel_end, kF32Tiles);
}

}  // namespace tessalin::kernels

#else

namespace tessalin::kernels {

void row_matmul_panels_avx2(const PanelMatmulArgs& args, std::int64_t panel_begin, std::int64_t panel_end) {
    row_matmul_panels_portable(args, panel_row_layout(args.type, KernelIsa::Avx2), panel_begin, panel_end);
}

}  // namespace tessalin::kernels

#endif
