// AVX2/FMA body of panel_gemm: tiles of up to 6 rows of f32, read in place with their row stride,
// against one panel's 16 outputs (bfloat16 pairs widened in registers, or f32), the stores of the
// finished sums, and the packing of panel slices from plain matrices. This file alone is compiled
// for AVX2 (see CMakeLists.txt); it defines nothing with external linkage beyond the functions of
// panel_gemm_body.hpp.

#include "kernels/panel_gemm_body.hpp"

#if defined(__AVX2__) && defined(__FMA__)

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "kernels/panel_store_avx2.hpp"
#include "kernels/row_matmul_packed.hpp"

namespace tessalin::kernels {

namespace {

// How far ahead of the k step in use the weights are fetched into the first-level cache.
constexpr std::int64_t kAheadBytes = 1024;

alignas(32) constexpr std::uint32_t kHighHalves[8] = {0xffff0000u, 0xffff0000u, 0xffff0000u, 0xffff0000u,
                                                      0xffff0000u, 0xffff0000u, 0xffff0000u, 0xffff0000u};

// The tiles of 4 to 6 rows, in assembly: given them in intrinsics, GCC keeps neither the 2 x 6 sums
// nor the widened weights in fixed registers and moves or spills some of them on every step.
// Registers: the sums of row m in ymm(2m) and ymm(2m+1), the weights of one k in ymm12 and ymm13,
// the broadcast row element in ymm14 or ymm15 in turn. Row m's element at `off` bytes past the
// current k: rows 0, 1, 2 and 4 from x with the row stride ld (in bytes) scaled, rows 3 and 5 from
// x3 = x + 3 ld.
#define GEMM_STR(x) #x
#define GEMM_XSTR(x) GEMM_STR(x)
#define GEMM_ROW0(off) #off "(%[x])"
#define GEMM_ROW1(off) #off "(%[x],%[ld],1)"
#define GEMM_ROW2(off) #off "(%[x],%[ld],2)"
#define GEMM_ROW3(off) #off "(%[x3])"
#define GEMM_ROW4(off) #off "(%[x],%[ld],4)"
#define GEMM_ROW5(off) #off "(%[x3],%[ld],2)"
#define GEMM_FMA(address, b, s0, s1)                                     \
    "vbroadcastss " address ", %%ymm" #b "\n\t"                          \
    "vfmadd231ps %%ymm12, %%ymm" #b ", %%ymm" #s0 "\n\t"                 \
    "vfmadd231ps %%ymm13, %%ymm" #b ", %%ymm" #s1 "\n\t"
#define GEMM_ROWS_4(off)                                                                     \
    GEMM_FMA(GEMM_ROW0(off), 14, 0, 1) GEMM_FMA(GEMM_ROW1(off), 15, 2, 3)                    \
    GEMM_FMA(GEMM_ROW2(off), 14, 4, 5) GEMM_FMA(GEMM_ROW3(off), 15, 6, 7)
#define GEMM_ROWS_5(off) GEMM_ROWS_4(off) GEMM_FMA(GEMM_ROW4(off), 14, 8, 9)
#define GEMM_ROWS_6(off) GEMM_ROWS_5(off) GEMM_FMA(GEMM_ROW5(off), 15, 10, 11)
#define GEMM_LOAD(r0, r1, offset)                                         \
    "vmovups " #offset "(%[acc]), %%ymm" #r0 "\n\t"                       \
    "vmovups " #offset "+32(%[acc]), %%ymm" #r1 "\n\t"
#define GEMM_SAVE(r0, r1, offset)                                         \
    "vmovups %%ymm" #r0 ", " #offset "(%[acc])\n\t"                       \
    "vmovups %%ymm" #r1 ", " #offset "+32(%[acc])\n\t"
#define GEMM_LOAD_ALL                                                                               \
    GEMM_LOAD(0, 1, 0) GEMM_LOAD(2, 3, 64) GEMM_LOAD(4, 5, 128) GEMM_LOAD(6, 7, 192) GEMM_LOAD(8, 9, 256) \
    GEMM_LOAD(10, 11, 320)
#define GEMM_SAVE_ALL                                                                               \
    GEMM_SAVE(0, 1, 0) GEMM_SAVE(2, 3, 64) GEMM_SAVE(4, 5, 128) GEMM_SAVE(6, 7, 192) GEMM_SAVE(8, 9, 256) \
    GEMM_SAVE(10, 11, 320)
// The sums start from acc (six rows of 16; those past MB are loaded and saved unused).
#define GEMM_START GEMM_LOAD_ALL
#define GEMM_CLOBBERS                                                                                       \
    "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", \
        "xmm13", "xmm14", "xmm15", "memory", "cc"
// `steps` (at least one) k pairs of the bfloat16 panel at w: the even k shifted into place, then
// the odd k with its low halves cleared by a mask read from memory, so that the mask takes no
// register.
#define GEMM_BF16_LOOP(MB)                                                                                  \
    __asm__ volatile(GEMM_START                                                                            \
                     "1:\n\t"                                                                              \
                     "prefetcht0 %c[ahead](%[w])\n\t"                                                      \
                     "prefetcht1 (%[next])\n\t"                                                            \
                     "add %[next_step], %[next]\n\t"                                                       \
                     "vmovdqu (%[w]), %%ymm12\n\t"                                                         \
                     "vmovdqu 32(%[w]), %%ymm13\n\t"                                                       \
                     "vpslld $16, %%ymm12, %%ymm12\n\t"                                                    \
                     "vpslld $16, %%ymm13, %%ymm13\n\t" GEMM_ROWS_##MB(0)                                  \
                     "vmovdqu (%[w]), %%ymm12\n\t"                                                         \
                     "vmovdqu 32(%[w]), %%ymm13\n\t"                                                       \
                     "vpand %[high], %%ymm12, %%ymm12\n\t"                                                 \
                     "vpand %[high], %%ymm13, %%ymm13\n\t" GEMM_ROWS_##MB(4)                               \
                     "add $64, %[w]\n\t"                                                                   \
                     "add $8, %[x]\n\t"                                                                    \
                     "add $8, %[x3]\n\t"                                                                   \
                     "dec %[steps]\n\t"                                                                    \
                     "jnz 1b\n\t" GEMM_SAVE_ALL                                                            \
                     : [w] "+r"(w), [x] "+r"(x), [x3] "+r"(x3), [steps] "+r"(steps), [next] "+r"(next)     \
                     : [acc] "r"(acc), [ld] "r"(ld), [next_step] "r"(next_step),                           \
                       [high] "m"(*reinterpret_cast<const __m256i*>(kHighHalves)), [ahead] "i"(kAheadBytes) \
                     : GEMM_CLOBBERS)
// `steps` (at least one) single k of the f32 panel at w.
#define GEMM_F32_LOOP(MB)                                                                                   \
    __asm__ volatile(GEMM_START                                                                            \
                     "1:\n\t"                                                                              \
                     "prefetcht0 %c[ahead](%[w])\n\t"                                                      \
                     "prefetcht1 (%[next])\n\t"                                                            \
                     "add %[next_step], %[next]\n\t"                                                       \
                     "vmovups (%[w]), %%ymm12\n\t"                                                         \
                     "vmovups 32(%[w]), %%ymm13\n\t" GEMM_ROWS_##MB(0)                                     \
                     "add $64, %[w]\n\t"                                                                   \
                     "add $4, %[x]\n\t"                                                                    \
                     "add $4, %[x3]\n\t"                                                                   \
                     "dec %[steps]\n\t"                                                                    \
                     "jnz 1b\n\t" GEMM_SAVE_ALL                                                            \
                     : [w] "+r"(w), [x] "+r"(x), [x3] "+r"(x3), [steps] "+r"(steps), [next] "+r"(next)     \
                     : [acc] "r"(acc), [ld] "r"(ld), [next_step] "r"(next_step), [ahead] "i"(kAheadBytes)  \
                     : GEMM_CLOBBERS)

// acc[m] += x[m] * (w0, w1) for MB rows (row m at x + m * lda) of one k.
template <int MB>
inline void multiply_add(__m256 (&acc)[MB][2], const float* x, std::int64_t lda, __m256 w0, __m256 w1) {
#pragma GCC unroll 3
    for (int m = 0; m < MB; ++m) {
        const __m256 xv = _mm256_broadcast_ss(x + m * lda);
        acc[m][0] = _mm256_fmadd_ps(xv, w0, acc[m][0]);
        acc[m][1] = _mm256_fmadd_ps(xv, w1, acc[m][1]);
        // Keeps each row's sums where they are: without this GCC moves the broadcasts ahead of
        // the multiply-adds and spills sums to the stack.
        __asm__("" : "+x"(acc[m][0]), "+x"(acc[m][1]));
    }
}

// One tile of MB rows at x against one panel slice, its sums in acc[MB][16] (started from them
// when `resume`). 4 to 6 rows in the assembly loops (which start from and save all six rows'
// slots of acc: the driver gives every tile six), fewer in intrinsics.
template <int MB>
void tile(const GemmBlock& g, const float* x_rows, const void* panel, float* acc, const char* next,
          std::int64_t next_step) {
    std::int64_t steps = g.steps;
    if (steps <= 0) return;
    if constexpr (MB >= 4) {
        static_assert(MB <= 6);
        if (!g.resume) std::memset(acc, 0, 6 * kPanelOutputs * sizeof(float));
        const float* x = x_rows;
        const float* x3 = x_rows + 3 * g.lda;
        const std::int64_t ld = g.lda * static_cast<std::int64_t>(sizeof(float));
        const void* w = panel;
        if (g.bf16) {
            if constexpr (MB == 4) GEMM_BF16_LOOP(4);
            if constexpr (MB == 5) GEMM_BF16_LOOP(5);
            if constexpr (MB == 6) GEMM_BF16_LOOP(6);
        } else {
            if constexpr (MB == 4) GEMM_F32_LOOP(4);
            if constexpr (MB == 5) GEMM_F32_LOOP(5);
            if constexpr (MB == 6) GEMM_F32_LOOP(6);
        }
    } else {
        __m256 sums[MB][2];
        for (int m = 0; m < MB; ++m) {
            sums[m][0] = g.resume ? _mm256_loadu_ps(acc + m * kPanelOutputs) : _mm256_setzero_ps();
            sums[m][1] = g.resume ? _mm256_loadu_ps(acc + m * kPanelOutputs + 8) : _mm256_setzero_ps();
        }
        if (g.bf16) {
            const __m256i high = _mm256_set1_epi32(static_cast<int>(0xffff0000u));
            const auto* w = static_cast<const std::uint16_t*>(panel);
            for (std::int64_t p = 0; p < steps; ++p, w += 32) {
                _mm_prefetch(reinterpret_cast<const char*>(w) + kAheadBytes, _MM_HINT_T0);
                _mm_prefetch(next + p * next_step, _MM_HINT_T1);
                const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w));
                const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 16));
                const float* xs = x_rows + 2 * p;
                multiply_add<MB>(sums, xs, g.lda, _mm256_castsi256_ps(_mm256_slli_epi32(w0, 16)),
                                 _mm256_castsi256_ps(_mm256_slli_epi32(w1, 16)));
                multiply_add<MB>(sums, xs + 1, g.lda, _mm256_castsi256_ps(_mm256_and_si256(w0, high)),
                                 _mm256_castsi256_ps(_mm256_and_si256(w1, high)));
            }
        } else {
            const auto* w = static_cast<const float*>(panel);
            for (std::int64_t k = 0; k < steps; ++k, w += 16) {
                _mm_prefetch(reinterpret_cast<const char*>(w) + kAheadBytes, _MM_HINT_T0);
                _mm_prefetch(next + k * next_step, _MM_HINT_T1);
                multiply_add<MB>(sums, x_rows + k, g.lda, _mm256_loadu_ps(w), _mm256_loadu_ps(w + 8));
            }
        }
        for (int m = 0; m < MB; ++m) {
            _mm256_storeu_ps(acc + m * kPanelOutputs, sums[m][0]);
            _mm256_storeu_ps(acc + m * kPanelOutputs + 8, sums[m][1]);
        }
    }
}

#undef GEMM_F32_LOOP
#undef GEMM_BF16_LOOP
#undef GEMM_CLOBBERS
#undef GEMM_START
#undef GEMM_SAVE_ALL
#undef GEMM_LOAD_ALL
#undef GEMM_SAVE
#undef GEMM_LOAD
#undef GEMM_ROWS_6
#undef GEMM_ROWS_5
#undef GEMM_ROWS_4
#undef GEMM_FMA
#undef GEMM_ROW5
#undef GEMM_ROW4
#undef GEMM_ROW3
#undef GEMM_ROW2
#undef GEMM_ROW1
#undef GEMM_ROW0
#undef GEMM_XSTR
#undef GEMM_STR

using TileFn = void (*)(const GemmBlock&, const float*, const void*, float*, const char*, std::int64_t);
constexpr TileFn kTiles[kGemmTileRows] = {tile<1>, tile<2>, tile<3>, tile<4>, tile<5>, tile<6>};

// Eight bfloat16 values widened to f32.
inline __m256 widen8(const std::uint16_t* p) {
    return _mm256_castsi256_ps(
        _mm256_slli_epi32(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))), 16));
}

// The 8 x 8 transpose of 32-bit lanes r[0..7] (row i, lane j -> row j, lane i).
inline void transpose8(__m256 (&r)[8]) {
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]);
    const __m256 t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]);
    const __m256 t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]);
    const __m256 t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]);
    const __m256 t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44);
    const __m256 u1 = _mm256_shuffle_ps(t0, t2, 0xee);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44);
    const __m256 u3 = _mm256_shuffle_ps(t1, t3, 0xee);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44);
    const __m256 u5 = _mm256_shuffle_ps(t4, t6, 0xee);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44);
    const __m256 u7 = _mm256_shuffle_ps(t5, t7, 0xee);
    r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// The slice from the rows of a [n, k] matrix: its 32-bit units (one f32, or one bfloat16 pair)
// unit j of output o at out[j * 16 + o], by 8 x 8 transposes of units; units past the matrix zero.
void pack_transposed(const PanelSlice& s) {
    const std::int64_t element = element_bytes(s.type);
    const std::int64_t per_unit = 4 / element;  // elements per 32-bit unit
    const std::int64_t units = s.kc / per_unit;
    const std::int64_t full_units = s.k_left >= s.kc ? units : s.k_left / per_unit;
    const auto* source = static_cast<const unsigned char*>(s.b);
    auto* out = static_cast<float*>(s.out);
    const std::int64_t row_bytes = s.ldb * element;
    std::int64_t j = 0;
    if (s.count == kPanelOutputs) {
        for (; j + 8 <= full_units; j += 8) {
            for (int half = 0; half < 2; ++half) {
                __m256 r[8];
                for (int i = 0; i < 8; ++i)
                    r[i] = _mm256_loadu_ps(reinterpret_cast<const float*>(source + (half * 8 + i) * row_bytes) + j);
                transpose8(r);
                for (int i = 0; i < 8; ++i) _mm256_storeu_ps(out + (j + i) * kPanelOutputs + half * 8, r[i]);
            }
        }
    }
    // The rest one unit at a time: outputs past count, the half pair past k, the units past it.
    for (; j < units; ++j)
        for (std::int64_t o = 0; o < kPanelOutputs; ++o) {
            std::uint32_t value = 0;
            if (o < s.count) {
                const unsigned char* row = source + o * row_bytes;
                if (j < full_units) {
                    std::memcpy(&value, row + j * 4, 4);
                } else if (j * per_unit < s.k_left) {
                    std::uint16_t first;
                    std::memcpy(&first, row + j * 4, 2);
                    value = first;  // the pair's even k; its odd k lies past the matrix
                }
            }
            std::memcpy(out + j * kPanelOutputs + o, &value, 4);
        }
}

// The slice from the columns of a [k, n] matrix: f32 k steps are 16 adjacent outputs of one row;
// bfloat16 k pairs interleave two rows.
void pack_columns(const PanelSlice& s) {
    if (s.type == ElementType::Float32) {
        const auto* b = static_cast<const float*>(s.b);
        auto* out = static_cast<float*>(s.out);
        for (std::int64_t k = 0; k < s.kc; ++k) {
            float* row = out + k * kPanelOutputs;
            if (k >= s.k_left) {
                std::memset(row, 0, kPanelOutputs * sizeof(float));
            } else if (s.count == kPanelOutputs) {
                _mm256_storeu_ps(row, _mm256_loadu_ps(b + k * s.ldb));
                _mm256_storeu_ps(row + 8, _mm256_loadu_ps(b + k * s.ldb + 8));
            } else {
                for (std::int64_t o = 0; o < kPanelOutputs; ++o) row[o] = o < s.count ? b[k * s.ldb + o] : 0.0f;
            }
        }
        return;
    }
    const auto* b = static_cast<const std::uint16_t*>(s.b);
    auto* out = static_cast<std::uint16_t*>(s.out);
    for (std::int64_t k = 0; k < s.kc; k += 2) {
        std::uint16_t* pair = out + k * kPanelOutputs;
        if (s.count == kPanelOutputs && k + 1 < s.k_left) {
            const __m256i even = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + k * s.ldb));
            const __m256i odd = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + (k + 1) * s.ldb));
            // unpack interleaves within 128-bit lanes: outputs 0-3 and 8-11, then 4-7 and 12-15.
            const __m256i lo = _mm256_unpacklo_epi16(even, odd);
            const __m256i hi = _mm256_unpackhi_epi16(even, odd);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(pair), _mm256_permute2x128_si256(lo, hi, 0x20));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(pair + 16), _mm256_permute2x128_si256(lo, hi, 0x31));
            continue;
        }
        for (std::int64_t o = 0; o < kPanelOutputs; ++o) {
            const bool exists = o < s.count;
            pair[2 * o] = exists && k < s.k_left ? b[k * s.ldb + o] : 0;
            pair[2 * o + 1] = exists && k + 1 < s.k_left ? b[(k + 1) * s.ldb + o] : 0;
        }
    }
}

// One panel's finished sums of a store, its outputs first_output.. first_output + count - 1.
template <typename Element>
void store_panel(const GemmStore& s, const float* acc, std::int64_t first_output, std::int64_t count) {
    const auto* bias = static_cast<const Element*>(s.bias);
    ResidualRows<Element> residual;
    if (s.residual != nullptr) {
        residual.rows = static_cast<const Element*>(s.residual) + first_output;
        residual.ld = s.ldr;
        residual.scaled = s.scaled;
        residual.scale = s.scale;
        residual.in_f32 = s.residual_in_f32;
    }
    store_panel_rows<Element>(acc, s.rows, bias != nullptr ? bias + first_output : nullptr,
                              static_cast<Element*>(s.c) + first_output, s.ldc, count, residual);
}

}  // namespace

void gemm_block_avx2(const GemmBlock& g) {
    const std::int64_t element = g.bf16 ? 2 : 4;
    const auto* panels = static_cast<const unsigned char*>(g.panels);
    const std::int64_t tiles = (g.rows + kGemmTileRows - 1) / kGemmTileRows;
    const std::int64_t next_step = (64 + tiles - 1) / tiles;  // bytes per k step of each tile
    for (std::int64_t p = 0; p < g.panel_count; ++p) {
        const auto* panel = panels + p * g.panel_stride * element;
        // The last panel's tiles fetch its own slice again, which costs nothing.
        const auto* next = reinterpret_cast<const char*>(p + 1 < g.panel_count ? panel + g.panel_stride * element : panel);
        float* panel_acc = g.acc + p * gemm_acc_rows(g.rows) * kPanelOutputs;
        for (std::int64_t t = 0; t < tiles; ++t) {
            const std::int64_t first = t * kGemmTileRows;
            const std::int64_t rows = g.rows - first < kGemmTileRows ? g.rows - first : kGemmTileRows;
            kTiles[rows - 1](g, g.a + first * g.lda, panel, panel_acc + first * kPanelOutputs,
                             next + t * g.steps * next_step, next_step);
        }
    }
}

void gemm_store_avx2(const GemmStore& s) {
    for (std::int64_t p = 0; p < s.panel_count; ++p) {
        const std::int64_t first_output = p * kPanelOutputs;
        const std::int64_t count = s.outputs - first_output < kPanelOutputs ? s.outputs - first_output : kPanelOutputs;
        const float* acc = s.acc + p * gemm_acc_rows(s.rows) * kPanelOutputs;
        if (s.type == ElementType::BFloat16)
            store_panel<std::uint16_t>(s, acc, first_output, count);
        else
            store_panel<float>(s, acc, first_output, count);
    }
}

void pack_panel_slice_avx2(const PanelSlice& slice) {
    if (slice.transposed)
        pack_transposed(slice);
    else
        pack_columns(slice);
}

}  // namespace tessalin::kernels

#else

namespace tessalin::kernels {

void gemm_block_avx2(const GemmBlock& block) { gemm_block_plain(block); }
void gemm_store_avx2(const GemmStore& store) { gemm_store_plain(store); }
void pack_panel_slice_avx2(const PanelSlice& slice) { pack_panel_slice_plain(slice); }

}  // namespace tessalin::kernels

#endif
