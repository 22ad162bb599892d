// AVX-512 F/BW/VL/DQ bodies of the panel kernel: float32, and bfloat16 panels widened to f32 in
// registers for processors without the bfloat16 dot products (with them, bfloat16 takes
// row_matmul_panels_avx512_bf16). The rows come as f32 tiles in both. This file alone is compiled
// for AVX-512 without the bfloat16 extension (see CMakeLists.txt); it defines nothing with
// external linkage beyond row_matmul_panels_avx512.

#include "kernels/row_matmul_packed.hpp"

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VL__) && defined(__AVX512DQ__)

#include <array>
#include <cstdint>
#include <utility>

#include "kernels/row_matmul_avx512_lanes.hpp"
#include "kernels/row_matmul_packed_passes.hpp"

namespace tessalin::kernels {

namespace {

// How far ahead of the k step in use the weights are fetched: about a DRAM latency of steps. The
// panels of a call lie one after another, so near a panel's end this reaches into the next one.
constexpr std::int64_t kPrefetchBytes = 4096;

// The two weight vectors of one panel's bfloat16 k pair, widened: even k, then odd k.
struct WidenedPair {
    __m512 even;
    __m512 odd;
};

inline WidenedPair widen_pair(const std::uint16_t* w) { return {load_even_halves(w), load_odd_halves(w)}; }

// The 16 sums of each of MB rows against one panel, added to the bias and stored (inlined, as
// store_rows_bf16 is).
template <typename Element, int MB>
[[gnu::always_inline]] inline void store_panel(const PanelMatmulArgs& a, const __m512 (&acc)[MB], PanelTileTarget target, int panel) {
    const std::int64_t n0 = target.first_output + panel * kPanelOutputs;
    const std::int64_t left = a.n - n0;
    const auto mask = static_cast<__mmask16>(left >= 16 ? 0xffff : (1u << left) - 1);
    const auto* bias = static_cast<const Element*>(a.bias);
    auto* y = static_cast<Element*>(a.y) + target.first_row * a.y_stride + n0;
    if constexpr (sizeof(Element) == 2)
        store_rows_bf16<MB>(y, a.y_stride, bias != nullptr ? bias + n0 : nullptr, mask, acc);
    else
        store_rows_f32<MB>(y, a.y_stride, bias != nullptr ? bias + n0 : nullptr, mask, acc);
}

// One tile of MB rows (f32, one k per step) against PN panels side by side: PN x MB accumulators,
// PN weight vectors per k and one broadcast of each row's element used PN times. Two panels keep
// the loads below the multiply-adds; one panel serves an odd last panel.
template <int MB, int PN>
void bf16_tile(const PanelMatmulArgs& a, const float* x, const std::uint16_t* panel, PanelTileTarget target) {
    const std::int64_t pairs = panel_inner_size(a.type, a.k) / 2;
    const std::int64_t size = panel_elements(a.type, a.k);
    __m512 acc[PN][MB];
#pragma GCC unroll 2
    for (int j = 0; j < PN; ++j)
#pragma GCC unroll 12
        for (int m = 0; m < MB; ++m) acc[j][m] = _mm512_setzero_ps();
    for (std::int64_t p = 0; p < pairs; ++p) {
        WidenedPair wv[PN];
#pragma GCC unroll 2
        for (int j = 0; j < PN; ++j) {
            const std::uint16_t* w = panel + j * size + p * 32;
            _mm_prefetch(reinterpret_cast<const char*>(w) + kPrefetchBytes, _MM_HINT_T0);
            wv[j] = widen_pair(w);
        }
        const float* xs = x + p * 2 * MB;
#pragma GCC unroll 12
        for (int m = 0; m < MB; ++m) {
            const __m512 even = _mm512_set1_ps(xs[m]);
#pragma GCC unroll 2
            for (int j = 0; j < PN; ++j) acc[j][m] = _mm512_fmadd_ps(even, wv[j].even, acc[j][m]);
        }
#pragma GCC unroll 12
        for (int m = 0; m < MB; ++m) {
            const __m512 odd = _mm512_set1_ps(xs[MB + m]);
#pragma GCC unroll 2
            for (int j = 0; j < PN; ++j) acc[j][m] = _mm512_fmadd_ps(odd, wv[j].odd, acc[j][m]);
        }
    }
#pragma GCC unroll 2
    for (int j = 0; j < PN; ++j) store_panel<std::uint16_t, MB>(a, acc[j], target, j);
}

template <int MB, int PN>
void f32_tile(const PanelMatmulArgs& a, const float* x, const float* panel, PanelTileTarget target) {
    const std::int64_t size = panel_elements(a.type, a.k);
    __m512 acc[PN][MB];
#pragma GCC unroll 2
    for (int j = 0; j < PN; ++j)
#pragma GCC unroll 12
        for (int m = 0; m < MB; ++m) acc[j][m] = _mm512_setzero_ps();
    for (std::int64_t k = 0; k < a.k; ++k) {
        __m512 wv[PN];
        for (int j = 0; j < PN; ++j) {
            const float* w = panel + j * size + k * 16;
            _mm_prefetch(reinterpret_cast<const char*>(w) + kPrefetchBytes, _MM_HINT_T0);
            wv[j] = _mm512_loadu_ps(w);
        }
        const float* xs = x + k * MB;
#pragma GCC unroll 12
        for (int m = 0; m < MB; ++m) {
            const __m512 xv = _mm512_set1_ps(xs[m]);
            for (int j = 0; j < PN; ++j) acc[j][m] = _mm512_fmadd_ps(xv, wv[j], acc[j][m]);
        }
    }
    for (int j = 0; j < PN; ++j) store_panel<float, MB>(a, acc[j], target, j);
}

using Bf16Tables = PanelTileTables<float, std::uint16_t, kAvx512PanelTileRows, 2>;
using F32Tables = PanelTileTables<float, float, kAvx512PanelTileRows, 2>;

template <int PN, std::size_t... I>
constexpr auto bf16_tiles_of_width(std::index_sequence<I...>) {
    return Bf16Tables::value_type{bf16_tile<static_cast<int>(I) + 1, PN>...};
}
template <int PN, std::size_t... I>
constexpr auto f32_tiles_of_width(std::index_sequence<I...>) {
    return F32Tables::value_type{f32_tile<static_cast<int>(I) + 1, PN>...};
}
constexpr auto kRows = std::make_index_sequence<kAvx512PanelTileRows>();
constexpr Bf16Tables kBf16Tiles{bf16_tiles_of_width<2>(kRows), bf16_tiles_of_width<1>(kRows)};
constexpr F32Tables kF32Tiles{f32_tiles_of_width<2>(kRows), f32_tiles_of_width<1>(kRows)};

}  // namespace

void row_matmul_panels_avx512(const PanelMatmulArgs& args, std::int64_t panel_begin, std::int64_t panel_end) {
    if (args.type == ElementType::BFloat16)
        run_panel_tiles(args, panel_begin, panel_end, kBf16Tiles);
    else
        run_panel_tiles(args, panel_begin, panel_end, kF32Tiles);
}

}  // namespace tessalin::kernels

#else

namespace tessalin::kernels {

void row_matmul_panels_avx512(const PanelMatmulArgs& args, std::int64_t panel_begin, std::int64_t panel_end) {
    row_matmul_panels_portable(args, panel_row_layout(args.type, KernelIsa::Avx512), panel_begin, panel_end);
}

}  // namespace tessalin::kernels

#endif
