// AVX-512 body of the panel kernel. This file alone is compiled for AVX-512 (see CMakeLists.txt);
// it defines nothing with external linkage beyond row_matmul_panels_avx512.

#include "kernels/row_matmul_packed.hpp"

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512VL__) && defined(__AVX512BF16__)

// GCC 12's AVX-512 intrinsics build their "undefined" pass-through operands from
// self-initialised variables, which -Wuninitialized reports once they are inlined here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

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

// Adds the bias to one panel's 16 sums per row, rounds and stores the outputs that exist.
template <int MB>
void store_bf16(const PanelMatmulArgs& a, const __m512 (&acc)[MB], std::int64_t m0, std::int64_t n0) {
    const std::int64_t left = a.n - n0;
    const auto mask = static_cast<__mmask16>(left >= 16 ? 0xffff : (1u << left) - 1);
    __m512 bias = _mm512_setzero_ps();
    if (a.bias != nullptr) {
        const __m256i bits = _mm256_maskz_loadu_epi16(mask, static_cast<const std::uint16_t*>(a.bias) + n0);
        bias = _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(bits), 16));
    }
    auto* y = static_cast<std::uint16_t*>(a.y) + m0 * a.y_stride + n0;
#pragma GCC unroll 12
    for (int m = 0; m < MB; ++m) {
        const __m256bh rounded = _mm512_cvtneps_pbh(_mm512_add_ps(acc[m], bias));
        _mm256_mask_storeu_epi16(y + m * a.y_stride, mask, reinterpret_cast<const __m256i&>(rounded));
    }
}

template <int MB>
void store_f32(const PanelMatmulArgs& a, const __m512 (&acc)[MB], std::int64_t m0, std::int64_t n0) {
    const std::int64_t left = a.n - n0;
    const auto mask = static_cast<__mmask16>(left >= 16 ? 0xffff : (1u << left) - 1);
    const __m512 bias =
        a.bias != nullptr ? _mm512_maskz_loadu_ps(mask, static_cast<const float*>(a.bias) + n0) : _mm512_setzero_ps();
    auto* y = static_cast<float*>(a.y) + m0 * a.y_stride + n0;
#pragma GCC unroll 12
    for (int m = 0; m < MB; ++m) _mm512_mask_storeu_ps(y + m * a.y_stride, mask, _mm512_add_ps(acc[m], bias));
}

// One tile of MB rows against PN panels side by side (PN x 16 outputs): PN x MB accumulators,
// PN weight loads per k step and one broadcast of each row's element (pair) used PN times. Two
// panels keep the loads below the multiply-adds; one panel serves an odd last panel.
template <int MB, int PN>
void bf16_tile(const PanelMatmulArgs& a, const std::uint16_t* x, std::int64_t m0, const std::uint16_t* panel,
               std::int64_t n0) {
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
    for (int j = 0; j < PN; ++j) store_bf16<MB>(a, acc[j], m0, n0 + j * kPanelOutputs);
}

template <int MB, int PN>
void f32_tile(const PanelMatmulArgs& a, const float* x, std::int64_t m0, const float* panel, std::int64_t n0) {
    const std::int64_t size = panel_elements(a.type, a.k);
    __m512 acc[PN][MB];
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
    for (int j = 0; j < PN; ++j) store_f32<MB>(a, acc[j], m0, n0 + j * kPanelOutputs);
}

using Bf16Tile = void (*)(const PanelMatmulArgs&, const std::uint16_t*, std::int64_t, const std::uint16_t*,
                          std::int64_t);
using F32Tile = void (*)(const PanelMatmulArgs&, const float*, std::int64_t, const float*, std::int64_t);

template <int PN, std::size_t... I>
constexpr auto bf16_table(std::index_sequence<I...>) {
    return std::array<Bf16Tile, sizeof...(I)>{bf16_tile<static_cast<int>(I) + 1, PN>...};
}
template <int PN, std::size_t... I>
constexpr auto f32_table(std::index_sequence<I...>) {
    return std::array<F32Tile, sizeof...(I)>{f32_tile<static_cast<int>(I) + 1, PN>...};
}
constexpr auto kBf16Pairs = bf16_table<2>(std::make_index_sequence<kMaxPanelTileRows>());
constexpr auto kBf16Singles = bf16_table<1>(std::make_index_sequence<kMaxPanelTileRows>());
constexpr auto kF32Pairs = f32_table<2>(std::make_index_sequence<kMaxPanelTileRows>());
constexpr auto kF32Singles = f32_table<1>(std::make_index_sequence<kMaxPanelTileRows>());

// Panels two at a time, each pair against every row tile, then an odd last panel on its own.
template <typename Element, typename Table>
void run(const PanelMatmulArgs& a, std::int64_t panel_begin, std::int64_t panel_end, const Table& pairs,
         const Table& singles) {
    const std::int64_t kp = panel_inner_size(a.type, a.k);
    const std::int64_t size = panel_elements(a.type, a.k);
    const auto* x = static_cast<const Element*>(a.x_tiles);
    const auto* panels = static_cast<const Element*>(a.panels);
    const PanelTiles tiles(a.rows);
    for (std::int64_t p = panel_begin; p < panel_end;) {
        const bool pair = p + 1 < panel_end;
        const Table& table = pair ? pairs : singles;
        for (std::int64_t t = 0; t < tiles.count; ++t) {
            const std::int64_t first = tiles.first_row(t);
            table[static_cast<std::size_t>(tiles.rows_of(t) - 1)](a, x + first * kp, first, panels + p * size,
                                                                    p * kPanelOutputs);
        }
        p += pair ? 2 : 1;
    }
}

}  // namespace

void row_matmul_panels_avx512(const PanelMatmulArgs& args, std::int64_t panel_begin, std::int64_t panel_end) {
    if (args.type == ElementType::BFloat16)
        run<std::uint16_t>(args, panel_begin, panel_end, kBf16Pairs, kBf16Singles);
    else
        run<float>(args, panel_begin, panel_end, kF32Pairs, kF32Singles);
}

}  // namespace tessalin::kernels

#else

#include "kernels/bfloat16_bits.hpp"

namespace tessalin::kernels {

// Without AVX-512 the kernel is never chosen (panel_kernel_supported); this plain loop over the
// same layout keeps the library whole.
void row_matmul_panels_avx512(const PanelMatmulArgs& a, std::int64_t panel_begin, std::int64_t panel_end) {
    const bool bf16 = a.type == ElementType::BFloat16;
    const std::int64_t kp = panel_inner_size(a.type, a.k);
    const std::int64_t size = panel_elements(a.type, a.k);
    const PanelTiles tiles(a.rows);
    auto element = [bf16](const void* base, std::int64_t i) {
        return bf16 ? bfloat16_to_float(static_cast<const std::uint16_t*>(base)[i]) : static_cast<const float*>(base)[i];
    };
    for (std::int64_t p = panel_begin; p < panel_end; ++p)
        for (std::int64_t t = 0; t < tiles.count; ++t) {
            const std::int64_t first = tiles.first_row(t);
            const std::int64_t mb = tiles.rows_of(t);
            for (std::int64_t m = 0; m < mb; ++m)
                for (std::int64_t o = 0; o < kPanelOutputs && p * kPanelOutputs + o < a.n; ++o) {
                    const std::int64_t n = p * kPanelOutputs + o;
                    float sum = 0.0f;
                    for (std::int64_t k = 0; k < kp; ++k) {
                        const std::int64_t step = bf16 ? 2 : 1;
                        const std::int64_t xi = first * kp + (k / step) * mb * step + m * step + k % step;
                        const std::int64_t wi = p * size + (k / step) * kPanelOutputs * step + o * step + k % step;
                        sum += element(a.x_tiles, xi) * element(a.panels, wi);
                    }
                    if (a.bias != nullptr) sum += element(a.bias, n);
                    if (bf16)
                        static_cast<std::uint16_t*>(a.y)[(first + m) * a.y_stride + n] = float_to_bfloat16(sum);
                    else
                        static_cast<float*>(a.y)[(first + m) * a.y_stride + n] = sum;
                }
        }
}

}  // namespace tessalin::kernels

#endif
