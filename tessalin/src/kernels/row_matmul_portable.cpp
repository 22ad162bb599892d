/*
 * Computes y = x w^T + bias over every row of x for the output columns n_begin..n_end-1, with one
 * w row per output and rows of x, w and y their strides apart. Each output is a dot product over k
 * accumulated in f32 across eight lanes, then the bias is added. bfloat16 operands are widened on
 * load and the result is rounded to bfloat16 once on store.
 */
#include "kernels/bfloat16_bits.hpp"
#include "kernels/row_matmul.hpp"

namespace tessalin::kernels {

namespace {

// Eight partial sums per output (lanes over k modulo 8), added pairwise at the end: the same
// summation shape on every processor, so the portable path is a fair stand-in in tests.
constexpr int kProductLanes = 8;

// Load turns one stored element into a float; store writes a float into y, rounding it when
// Element is bfloat16.
template <typename Element, typename Load>
void compute(const RowMatmulArgs& args, std::int64_t n_begin, std::int64_t n_end, Load load,
             void (*store)(void*, float)) {
    const auto* x = static_cast<const Element*>(args.x);
    const auto* w = static_cast<const Element*>(args.w);
    const auto* bias = static_cast<const Element*>(args.bias);
    auto* y = static_cast<Element*>(args.y);
    for (std::int64_t m = 0; m < args.rows; ++m) {
        const Element* xr = x + m * args.x_stride;
        for (std::int64_t n = n_begin; n < n_end; ++n) {
            const Element* wr = w + n * args.w_stride;
            float lanes[kProductLanes] = {};
            std::int64_t k = 0;
            for (; k + kProductLanes <= args.k; k += kProductLanes)
                for (int l = 0; l < kProductLanes; ++l) lanes[l] += load(xr[k + l]) * load(wr[k + l]);
            // The leftover k values fill lanes from 0 upward: for k = 19, the main loop covers
            // 0..15 and the values at 16, 17 and 18 go to lanes 0, 1 and 2.
            for (int l = 0; k < args.k; ++k, ++l) lanes[l] += load(xr[k]) * load(wr[k]);
            // The lanes are added in a fixed order, pairs four lanes apart first, so the grouping
            // never depends on k.
            float sum = ((lanes[0] + lanes[4]) + (lanes[2] + lanes[6])) + ((lanes[1] + lanes[5]) + (lanes[3] + lanes[7]));
            // The bias is added once per output, after the lanes are combined.
            if (bias != nullptr) sum += load(bias[n]);
            store(y + m * args.y_stride + n, sum);
        }
    }
}

}  // namespace

// Any type other than BFloat16 is computed as f32.
void row_matmul_portable(const RowMatmulArgs& args, std::int64_t n_begin, std::int64_t n_end) {
    if (args.type == ElementType::BFloat16) {
        compute<std::uint16_t>(
            args, n_begin, n_end, [](std::uint16_t v) { return bfloat16_to_float(v); },
            [](void* out, float v) { *static_cast<std::uint16_t*>(out) = float_to_bfloat16(v); });
    } else {
        compute<float>(
            args, n_begin, n_end, [](float v) { return v; }, [](void* out, float v) { *static_cast<float*>(out) = v; });
    }
}

}  // namespace tessalin::kernels
