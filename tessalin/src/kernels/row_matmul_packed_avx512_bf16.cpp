// The bfloat16 body of the panel kernel on AVX-512 with the bfloat16 dot products (VDPBF16PS):
// the panels' k pairs and the rows' pairs go into the dot products as they are. This file alone
// is compiled with them (see CMakeLists.txt); it defines nothing with external linkage beyond
// row_matmul_panels_avx512_bf16.

#include "kernels/row_matmul_packed.hpp"

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VL__) && defined(__AVX512BF16__)

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "kernels/row_matmul_avx512_lanes.hpp"
#include "kernels/row_matmul_packed_passes.hpp"

namespace tessalin::kernels {

namespace {

// How far ahead of the k step in use the weights are fetched: about a DRAM latency of steps (a
// pair of panels takes a step in ~11 cycles). The panels of a call lie one after another, so near
// a panel's end this reaches into the next one.
constexpr std::int64_t kPrefetchBytes = 4096;

inline std::int32_t load_pair(const std::uint16_t* p) {
    std::int32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// One tile of MB rows against PN panels side by side (PN x 16 outputs): PN x MB accumulators,
// PN weight loads per k pair and one broadcast of each row's pair used PN times. Two panels keep
// the loads below the dot products; one panel serves an odd last panel.
template <int MB, int PN>
void tile(const PanelMatmulArgs& a, const std::uint16_t* x, const std::uint16_t* panel, PanelTileTarget target) {
    const std::int64_t pairs = panel_inner_size(a.type, a.k) / 2;
    const std::int64_t size = panel_elements(a.type, a.k);
    __m512 acc[PN][MB];
    for (int j = 0; j < PN; ++j)
#pragma GCC unroll 12
        for (int m = 0; m < MB; ++m) acc[j][m] = _mm512_setzero_ps();
    for (std::int64_t p = 0; p < pairs; ++p) {
        __m512bh wv[PN];
        for (int j = 0; j < PN; ++j) {
            const std::uint16_t* w = panel + j * size + p * 32;
            _mm_prefetch(reinterpret_cast<const char*>(w) + kPrefetchBytes, _MM_HINT_T0);
            wv[j] = (__m512bh)_mm512_loadu_si512(w);
        }
        const std::uint16_t* xs = x + p * 2 * MB;
#pragma GCC unroll 12
        for (int m = 0; m < MB; ++m) {
            const __m512bh xv = (__m512bh)_mm512_set1_epi32(load_pair(xs + 2 * m));
            for (int j = 0; j < PN; ++j) acc[j][m] = _mm512_dpbf16_ps(acc[j][m], xv, wv[j]);
        }
    }
    for (int j = 0; j < PN; ++j) {
        const std::int64_t n0 = target.first_output + j * kPanelOutputs;
        const std::int64_t left = a.n - n0;
        const auto mask = static_cast<__mmask16>(left >= 16 ? 0xffff : (1u << left) - 1);
        const auto* bias = static_cast<const std::uint16_t*>(a.bias);
        store_rows_bf16<MB>(static_cast<std::uint16_t*>(a.y) + target.first_row * a.y_stride + n0, a.y_stride,
                            bias != nullptr ? bias + n0 : nullptr, mask, acc[j]);
    }
}

using Tables = PanelTileTables<std::uint16_t, std::uint16_t, kAvx512PanelTileRows, 2>;

template <int PN, std::size_t... I>
constexpr auto tiles_of_width(std::index_sequence<I...>) {
    return Tables::value_type{tile<static_cast<int>(I) + 1, PN>...};
}
constexpr Tables kTiles{tiles_of_width<2>(std::make_index_sequence<kAvx512PanelTileRows>()),
                        tiles_of_width<1>(std::make_index_sequence<kAvx512PanelTileRows>())};

}  // namespace

void row_matmul_panels_avx512_bf16(const PanelMatmulArgs& args, std::int64_t panel_begin, std::int64_t panel_end) {
    run_panel_tiles(args, panel_begin, panel_end, kTiles);
}

}  // namespace tessalin::kernels

#else

namespace tessalin::kernels {

void row_matmul_panels_avx512_bf16(const PanelMatmulArgs& args, std::int64_t panel_begin, std::int64_t panel_end) {
    row_matmul_panels_portable(args, panel_row_layout(args.type, KernelIsa::Avx512Bf16), panel_begin, panel_end);
}

}  // namespace tessalin::kernels

#endif
