// panel_gemm's body as plain loops, the same fused multiply-adds in the same order, so the same
// bits: it stands in for the AVX2 body in a build for another processor family, where that body is
// compiled without its instructions.

#include <cmath>
#include <cstring>

#include "kernels/bfloat16_bits.hpp"
#include "kernels/panel_gemm_body.hpp"
#include "kernels/row_matmul_packed.hpp"

namespace tessalin::kernels {

// For each panel p, each row m and each of the kPanelOutputs outputs o, this sums g.steps *
// per_step terms in ascending k, one fma per term. It reads each weight from the panel's packed
// layout. The accumulators of successive panels lie gemm_acc_rows(g.rows) * kPanelOutputs floats
// apart.
void gemm_block_plain(const GemmBlock& g) {
    const std::int64_t element = g.bf16 ? 2 : 4;
    // A bfloat16 step covers two consecutive k, because the panel stores each output's weights for
    // k and k+1 side by side.
    const std::int64_t per_step = g.bf16 ? 2 : 1;  // k per step
    for (std::int64_t p = 0; p < g.panel_count; ++p) {
        // panel_stride is counted in elements, so it is scaled by the element's bytes to give a
        // byte offset.
        const auto* panel = static_cast<const unsigned char*>(g.panels) + p * g.panel_stride * element;
        float* acc = g.acc + p * gemm_acc_rows(g.rows) * kPanelOutputs;
        for (std::int64_t m = 0; m < g.rows; ++m)
            for (std::int64_t o = 0; o < kPanelOutputs; ++o) {
                // With resume, the sum goes on from the accumulator left by an earlier block of k;
                // otherwise it starts at zero.
                float sum = g.resume ? acc[m * kPanelOutputs + o] : 0.0f;
                for (std::int64_t step = 0; step < g.steps; ++step)
                    for (std::int64_t h = 0; h < per_step; ++h) {
                        const std::int64_t kk = step * per_step + h;
                        float w;
                        if (g.bf16) {
                            std::uint16_t bits;
                            // For example, step 3, o 5 and h 1 give slot 3*32 + 10 + 1 = 107,
                            // which is byte 214 of the panel.
                            std::memcpy(&bits, panel + (step * 32 + o * 2 + h) * 2, 2);
                            w = bfloat16_to_float(bits);
                        } else {
                            std::memcpy(&w, panel + (step * 16 + o) * 4, 4);
                        }
                        // Each term is fused and rounded once, in the same k order as the vector
                        // body, which keeps the bits the same.
                        sum = std::fma(g.a[m * g.lda + kk], w, sum);
                    }
                acc[m * kPanelOutputs + o] = sum;
            }
    }
}

namespace {

// v + bias rounded to Element, added to the residual's value as the AVX2 stores add it.
template <typename Element>
float stored_value(const GemmStore& s, float v, std::int64_t m, std::int64_t n) {
    const auto round = [](float x) {
        if constexpr (sizeof(Element) == 2)
            return bfloat16_to_float(float_to_bfloat16(x));
        else
            return x;
    };
    const auto value = [](const Element* p) {
        if constexpr (sizeof(Element) == 2)
            return bfloat16_to_float(*p);
        else
            return *p;
    };
    // The bias is added in f32. Without a residual, v is returned unrounded and the store does the
    // one rounding. With a residual, v is rounded to Element unless residual_in_f32, scaled and
    // rounded again, and then added to the residual's value.
    if (s.bias != nullptr) v += value(static_cast<const Element*>(s.bias) + n);
    if (s.residual == nullptr) return v;
    if (!s.residual_in_f32) v = round(v);
    if (s.scaled) v = round(v * s.scale);
    return value(static_cast<const Element*>(s.residual) + m * s.ldr + n) + v;
}

template <typename Element>
void store_plain(const GemmStore& s) {
    for (std::int64_t p = 0; p < s.panel_count; ++p) {
        const float* acc = s.acc + p * gemm_acc_rows(s.rows) * kPanelOutputs;
        for (std::int64_t m = 0; m < s.rows; ++m)
            for (std::int64_t o = 0; o < kPanelOutputs; ++o) {
                const std::int64_t n = p * kPanelOutputs + o;
                // Outputs past s.outputs in the last panel are padding, so the rest of that row is
                // skipped.
                if (n >= s.outputs) break;
                const float v = stored_value<Element>(s, acc[m * kPanelOutputs + o], m, n);
                Element* y = static_cast<Element*>(s.c) + m * s.ldc + n;
                if constexpr (sizeof(Element) == 2)
                    *y = float_to_bfloat16(v);
                else
                    *y = v;
            }
    }
}

}  // namespace

void gemm_store_plain(const GemmStore& s) {
    if (s.type == ElementType::BFloat16)
        store_plain<std::uint16_t>(s);
    else
        store_plain<float>(s);
}

void pack_panel_slice_plain(const PanelSlice& s) {
    const bool bf16 = s.type == ElementType::BFloat16;
    const std::int64_t element = bf16 ? 2 : 4;
    const auto* b = static_cast<const unsigned char*>(s.b);
    auto* out = static_cast<unsigned char*>(s.out);
    for (std::int64_t k = 0; k < s.kc; ++k)
        for (std::int64_t o = 0; o < kPanelOutputs; ++o) {
            // For bfloat16, k pairs are interleaved per output. For example, k 5 and o 3 give
            // (5/2)*32 + 3*2 + 1 = 71. For f32, the slot is k*16 + o.
            const std::int64_t slot = bf16 ? (k / 2) * 32 + o * 2 + k % 2 : k * 16 + o;
            unsigned char* target = out + slot * element;
            // Outputs past count and k past k_left are filled with zeros, so every slot of the
            // panel is written.
            if (o >= s.count || k >= s.k_left) {
                std::memset(target, 0, static_cast<std::size_t>(element));
                continue;
            }
            // When transposed, b is stored as [outputs, k], like a weight's rows, and element (k,
            // o) sits at o*ldb + k.
            const std::int64_t index = s.transposed ? o * s.ldb + k : k * s.ldb + o;
            std::memcpy(target, b + index * element, static_cast<std::size_t>(element));
        }
}

}  // namespace tessalin::kernels
