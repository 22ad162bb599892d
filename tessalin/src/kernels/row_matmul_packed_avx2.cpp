// AVX2/FMA bodies of the panel kernel: float32, and bfloat16 panels widened to f32 in registers,
// against rows copied as f32 tiles. Each 16-output panel step is two 8-lane vectors, so a tile
// keeps 2 accumulators per row, one panel's two weight vectors and a broadcast in the 16
// registers: 6 rows. This file alone is compiled for AVX2 (see CMakeLists.txt); it defines nothing
// with external linkage beyond row_matmul_panels_avx2.

#include "kernels/row_matmul_packed.hpp"

#if defined(__AVX2__) && defined(__FMA__)

#include <immintrin.h>

#include <array>
#include <cstdint>
#include <utility>

#include "kernels/panel_store_avx2.hpp"
#include "kernels/row_matmul_packed_passes.hpp"

namespace tessalin::kernels {

namespace {

// How far ahead of the k step in use the weights are fetched: about a DRAM latency of steps. The
// panels of a call lie one after another, so near a panel's end this reaches into the next one.
constexpr std::int64_t kPrefetchBytes = 2048;

// Adds the bias to MB rows of one panel's 16 sums (lo: outputs 0-7, hi: 8-15) and stores the
// outputs that exist, rounded to bfloat16 or as they are.
template <typename Element, int MB>
[[gnu::always_inline]] inline void store_vectors(const PanelMatmulArgs& a, const __m256 (&lo)[MB],
                                                 const __m256 (&hi)[MB], PanelTileTarget target) {
    const std::int64_t n0 = target.first_output;
    const std::int64_t count = a.n - n0 < kPanelOutputs ? a.n - n0 : kPanelOutputs;
    const auto* bias = static_cast<const Element*>(a.bias);
    store_rows<Element>(
        [&](std::int64_t m, __m256& s0, __m256& s1) {
            s0 = lo[m];
            s1 = hi[m];
        },
        MB, bias != nullptr ? bias + n0 : nullptr, static_cast<Element*>(a.y) + target.first_row * a.y_stride + n0,
        a.y_stride, count, ResidualRows<Element>{});
}

// The sums of the intrinsics tiles (two vectors per row), stored as store_vectors stores them.
// Always inlined: a call would take the sums out of registers, and GCC then writes them to memory
// on every step of the loop before it.
template <typename Element, int MB>
[[gnu::always_inline]] inline void store_panel(const PanelMatmulArgs& a, const __m256 (&acc)[MB][2], PanelTileTarget target) {
    __m256 lo[MB];
    __m256 hi[MB];
#pragma GCC unroll 6
    for (int m = 0; m < MB; ++m) {
        lo[m] = acc[m][0];
        hi[m] = acc[m][1];
    }
    store_vectors<Element, MB>(a, lo, hi, target);
}

// The sums the assembly loop wrote (16 per row), stored as store_vectors stores them.
template <typename Element, int MB>
void store_sums(const PanelMatmulArgs& a, const float (*sums)[kPanelOutputs], PanelTileTarget target) {
    __m256 lo[MB];
    __m256 hi[MB];
    for (int m = 0; m < MB; ++m) {
        lo[m] = _mm256_load_ps(sums[m]);
        hi[m] = _mm256_load_ps(sums[m] + 8);
    }
    store_vectors<Element, MB>(a, lo, hi, target);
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

// The bfloat16 loop of a tile of 4 to 6 rows, in assembly: given it in intrinsics, GCC keeps
// neither the 2 x MB sums nor the widened weights in fixed registers and moves or spills some of
// them on every step (a 22-row product ran at 1.4 times the multiply-add floor on one core; this
// loop runs it at 1.1). Registers: the sums of row m in ymm(2m) and ymm(2m+1), the widened weights
// of one k in ymm12 and ymm13, the broadcast row element in ymm14 or ymm15 in turn. Each k pair is
// read twice from the panel (it is in the L1 cache by then): the even k shifted into place, then
// the odd k with its low halves cleared by a mask read from memory, so that the mask takes no
// register. That leaves room for 6 rows.
alignas(32) constexpr std::uint32_t kHighHalves[8] = {0xffff0000u, 0xffff0000u, 0xffff0000u, 0xffff0000u,
                                                      0xffff0000u, 0xffff0000u, 0xffff0000u, 0xffff0000u};

#define PANEL_STR(x) #x
#define PANEL_XSTR(x) PANEL_STR(x)
// Row i's element of the half step that starts at slot `base` of x (x + 4 * (base + i) bytes)
// broadcast into ymm(b), times the weights, into ymm(s0) and ymm(s1).
#define PANEL_ROW(base, i, b, s0, s1)                                   \
    "vbroadcastss " PANEL_XSTR(base) "*4+" #i "*4(%[x]), %%ymm" #b "\n\t" \
    "vfmadd231ps %%ymm12, %%ymm" #b ", %%ymm" #s0 "\n\t"                 \
    "vfmadd231ps %%ymm13, %%ymm" #b ", %%ymm" #s1 "\n\t"
#define PANEL_ROWS_4(base)                                              \
    PANEL_ROW(base, 0, 14, 0, 1) PANEL_ROW(base, 1, 15, 2, 3)           \
    PANEL_ROW(base, 2, 14, 4, 5) PANEL_ROW(base, 3, 15, 6, 7)
#define PANEL_ROWS_5(base) PANEL_ROWS_4(base) PANEL_ROW(base, 4, 14, 8, 9)
#define PANEL_ROWS_6(base) PANEL_ROWS_5(base) PANEL_ROW(base, 5, 15, 10, 11)
#define PANEL_SUMS(r0, r1, offset)                                      \
    "vmovups %%ymm" #r0 ", " #offset "(%[sums])\n\t"                    \
    "vmovups %%ymm" #r1 ", " #offset "+32(%[sums])\n\t"
// `pairs` (at least one) k pairs of the panel at w against the rows at x; the 16 sums of each row
// go to sums[m].
#define PANEL_BF16_LOOP(MB)                                                                                   \
    __asm__ volatile(                                                                                         \
        "vxorps %%ymm0, %%ymm0, %%ymm0\n\t"                                                                   \
        "vxorps %%ymm1, %%ymm1, %%ymm1\n\t"                                                                   \
        "vmovaps %%ymm0, %%ymm2\n\t"                                                                          \
        "vmovaps %%ymm0, %%ymm3\n\t"                                                                          \
        "vmovaps %%ymm0, %%ymm4\n\t"                                                                          \
        "vmovaps %%ymm0, %%ymm5\n\t"                                                                          \
        "vmovaps %%ymm0, %%ymm6\n\t"                                                                          \
        "vmovaps %%ymm0, %%ymm7\n\t"                                                                          \
        "vmovaps %%ymm0, %%ymm8\n\t"                                                                          \
        "vmovaps %%ymm0, %%ymm9\n\t"                                                                          \
        "vmovaps %%ymm0, %%ymm10\n\t"                                                                         \
        "vmovaps %%ymm0, %%ymm11\n\t"                                                                         \
        "1:\n\t"                                                                                              \
        "prefetcht0 %c[ahead](%[w])\n\t"                                                                      \
        "prefetcht1 (%[next])\n\t"                                                                            \
        "add %[next_step], %[next]\n\t"                                                                       \
        "vmovdqu (%[w]), %%ymm12\n\t"                                                                         \
        "vmovdqu 32(%[w]), %%ymm13\n\t"                                                                       \
        "vpslld $16, %%ymm12, %%ymm12\n\t"                                                                    \
        "vpslld $16, %%ymm13, %%ymm13\n\t"                                                                    \
        PANEL_ROWS_##MB(0)                                                                                    \
        "vmovdqu (%[w]), %%ymm12\n\t"                                                                         \
        "vmovdqu 32(%[w]), %%ymm13\n\t"                                                                       \
        "vpand %[high], %%ymm12, %%ymm12\n\t"                                                                 \
        "vpand %[high], %%ymm13, %%ymm13\n\t"                                                                 \
        PANEL_ROWS_##MB(MB)                                                                                   \
        "add $64, %[w]\n\t"                                                                                   \
        "add $" PANEL_XSTR(MB) "*8, %[x]\n\t"                                                                 \
        "dec %[pairs]\n\t"                                                                                    \
        "jnz 1b\n\t"                                                                                          \
        PANEL_SUMS(0, 1, 0) PANEL_SUMS(2, 3, 64) PANEL_SUMS(4, 5, 128) PANEL_SUMS(6, 7, 192)                  \
        PANEL_SUMS(8, 9, 256) PANEL_SUMS(10, 11, 320)                                                         \
        : [w] "+r"(w), [x] "+r"(x), [pairs] "+r"(pairs), [next] "+r"(next)                                    \
        : [sums] "r"(sums), [next_step] "r"(target.prefetch_step), [high] "m"(*reinterpret_cast<const __m256i*>(kHighHalves)), [ahead] "i"(kPrefetchBytes) \
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",   \
          "xmm12", "xmm13", "xmm14", "xmm15", "memory", "cc")

// One tile of MB rows against one panel: 4 to 6 rows in the assembly loop (it writes all six
// rows' sums; those past MB are unused), fewer in intrinsics, whose sums and weights leave GCC
// registers to spare.
template <int MB>
void bf16_tile(const PanelMatmulArgs& a, const float* x, const std::uint16_t* panel, PanelTileTarget target) {
    std::int64_t pairs = panel_inner_size(a.type, a.k) / 2;
    if constexpr (MB >= 4) {
        static_assert(MB <= 6);
        alignas(32) float sums[6][kPanelOutputs] = {};
        const std::uint16_t* w = panel;
        const char* next = target.prefetch;
        if (pairs > 0) {
            if constexpr (MB == 4) PANEL_BF16_LOOP(4);
            if constexpr (MB == 5) PANEL_BF16_LOOP(5);
            if constexpr (MB == 6) PANEL_BF16_LOOP(6);
        }
        store_sums<std::uint16_t, MB>(a, sums, target);
    } else {
        const __m256i high = _mm256_set1_epi32(static_cast<int>(0xffff0000u));
        __m256 acc[MB][2];
        for (int m = 0; m < MB; ++m) acc[m][0] = acc[m][1] = _mm256_setzero_ps();
        for (std::int64_t p = 0; p < pairs; ++p) {
            const std::uint16_t* w = panel + p * 32;
            _mm_prefetch(reinterpret_cast<const char*>(w) + kPrefetchBytes, _MM_HINT_T0);
            _mm_prefetch(target.prefetch + p * target.prefetch_step, _MM_HINT_T1);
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
}

#undef PANEL_BF16_LOOP
#undef PANEL_SUMS
#undef PANEL_ROWS_6
#undef PANEL_ROWS_5
#undef PANEL_ROWS_4
#undef PANEL_ROW
#undef PANEL_XSTR
#undef PANEL_STR

template <int MB>
void f32_tile(const PanelMatmulArgs& a, const float* x, const float* panel, PanelTileTarget target) {
    __m256 acc[MB][2];
#pragma GCC unroll 6
    for (int m = 0; m < MB; ++m) acc[m][0] = acc[m][1] = _mm256_setzero_ps();
    for (std::int64_t k = 0; k < a.k; ++k) {
        const float* w = panel + k * 16;
        _mm_prefetch(reinterpret_cast<const char*>(w) + kPrefetchBytes, _MM_HINT_T0);
        _mm_prefetch(target.prefetch + k * target.prefetch_step, _MM_HINT_T1);
        multiply_add<MB>(acc, x + k * MB, _mm256_loadu_ps(w), _mm256_loadu_ps(w + 8));
    }
    store_panel<float, MB>(a, acc, target);
}

using Bf16Tables = PanelTileTables<float, std::uint16_t, kAvx2PanelTileRows, 1>;
using F32Tables = PanelTileTables<float, float, kAvx2PanelTileRows, 1>;

template <std::size_t... I>
constexpr Bf16Tables bf16_tiles(std::index_sequence<I...>) {
    return {Bf16Tables::value_type{bf16_tile<static_cast<int>(I) + 1>...}};
}
template <std::size_t... I>
constexpr F32Tables f32_tiles(std::index_sequence<I...>) {
    return {F32Tables::value_type{f32_tile<static_cast<int>(I) + 1>...}};
}
constexpr Bf16Tables kBf16Tiles = bf16_tiles(std::make_index_sequence<kAvx2PanelTileRows>());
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
