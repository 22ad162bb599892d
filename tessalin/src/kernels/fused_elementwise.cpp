/*
 * Implements the one-pass residual add, SiLU and SiLU gate. Each function makes its inputs
 * contiguous, allocates a contiguous output, and tries the vectorised loops from with_row_loops
 * first. When those loops do not take the type, a scalar loop over with_element_type does the same
 * f32 arithmetic with the same roundings. parallel_for splits the work into flat element ranges
 * for the add and SiLU, and into whole rows for the gate.
 */
#include "kernels/fused_elementwise.hpp"

#include <cmath>
#include <type_traits>

#include "parallel/parallel_loop.hpp"
#include <c10/core/InferenceMode.h>
#include <torch/types.h>

#include "kernels/fused_scalar.hpp"

namespace tessalin {

using fused_detail::round_to;

bool fused_elementwise_handles(const torch::Tensor& t) {
    return t.defined() && t.device().is_cpu() && t.numel() > 0 && t.dim() >= 1 &&
           fused_detail::handled_type(t.scalar_type());
}

torch::Tensor fused_scaled_add(const torch::Tensor& h, const torch::Tensor& branch, std::optional<double> scale) {
    c10::InferenceMode inference;
    // Contiguous inputs and output let one flat index i address the same element in all three.
    // This needs h and branch to have equal element counts.
    const torch::Tensor stream = h.contiguous();
    const torch::Tensor added = branch.contiguous();
    torch::Tensor out = torch::empty_like(stream, at::MemoryFormat::Contiguous);
    const std::int64_t n = stream.numel();
    const bool vectorized = fused_detail::with_row_loops(stream.scalar_type(), [&](const auto& loops, auto tag) {
        using E = std::remove_pointer_t<decltype(tag)>;
        const auto* a = static_cast<const E*>(stream.data_ptr());
        const auto* b = static_cast<const E*>(added.data_ptr());
        auto* o = static_cast<E*>(out.data_ptr());
        // s is 1 without a scale, but has_value is passed as well, so the unscaled case stays
        // distinct from a scale of 1.
        const float s = scale ? static_cast<float>(*scale) : 1.0f;
        parallel::parallel_for(0, n, fused_detail::kCheapElementsPerTask, [&](std::int64_t begin, std::int64_t end) {
            loops.scaled_add(a + begin, b + begin, scale.has_value(), s, o + begin, end - begin);
        });
    });
    if (vectorized) return out;
    fused_detail::with_element_type(stream.scalar_type(), [&](auto tag) {
        using T = decltype(tag);
        const T* a = stream.data_ptr<T>();
        const T* b = added.data_ptr<T>();
        T* o = out.data_ptr<T>();
        if (scale) {
            const auto s = static_cast<float>(*scale);
            parallel::parallel_for(0, n, fused_detail::kCheapElementsPerTask, [&](std::int64_t begin, std::int64_t end) {
                // The scaled branch is rounded to T before the add, as a separate multiply would
                // store it. The sum is rounded once more by the T conversion.
                for (std::int64_t i = begin; i < end; ++i)
                    o[i] = T(static_cast<float>(a[i]) + round_to<T>(static_cast<float>(b[i]) * s));
            });
        } else {
            parallel::parallel_for(0, n, fused_detail::kCheapElementsPerTask, [&](std::int64_t begin, std::int64_t end) {
                for (std::int64_t i = begin; i < end; ++i) o[i] = T(static_cast<float>(a[i]) + static_cast<float>(b[i]));
            });
        }
    });
    return out;
}

namespace {

// For g = 0 this gives 0. For very negative g, exp(-g) overflows to inf, so the sigmoid becomes 0
// and the result is -0 rather than NaN.
inline float silu_of(float g) { return g * (1.0f / (1.0f + std::exp(-g))); }

}  // namespace

torch::Tensor fused_silu(const torch::Tensor& x) {
    c10::InferenceMode inference;
    const torch::Tensor input = x.contiguous();
    torch::Tensor out = torch::empty_like(input, at::MemoryFormat::Contiguous);
    const std::int64_t n = input.numel();
    const bool vectorized = fused_detail::with_row_loops(input.scalar_type(), [&](const auto& loops, auto tag) {
        using E = std::remove_pointer_t<decltype(tag)>;
        const auto* in = static_cast<const E*>(input.data_ptr());
        auto* o = static_cast<E*>(out.data_ptr());
        parallel::parallel_for(0, n, fused_detail::kExpElementsPerTask, [&](std::int64_t begin, std::int64_t end) {
            loops.silu(in + begin, o + begin, end - begin);
        });
    });
    if (vectorized) return out;
    fused_detail::with_element_type(input.scalar_type(), [&](auto tag) {
        using T = decltype(tag);
        const T* in = input.data_ptr<T>();
        T* o = out.data_ptr<T>();
        parallel::parallel_for(0, n, fused_detail::kExpElementsPerTask, [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t i = begin; i < end; ++i) o[i] = T(silu_of(static_cast<float>(in[i])));
        });
    });
    return out;
}

torch::Tensor fused_silu_mul(const torch::Tensor& gate_up, std::int64_t width) {
    c10::InferenceMode inference;
    const torch::Tensor input = gate_up.contiguous();
    std::vector<std::int64_t> shape = input.sizes().vec();
    // Every leading dimension is kept, and the last one shrinks from 2*width to width.
    shape.back() = width;
    torch::Tensor out = torch::empty(shape, input.options());
    // Example: width 4 and input [3, 8] give 3 rows. Row r's gate starts at r*8, its up half at
    // r*8 + 4, and its output at r*4.
    const std::int64_t rows = input.numel() / (2 * width);
    const bool vectorized = fused_detail::with_row_loops(input.scalar_type(), [&](const auto& loops, auto tag) {
        using E = std::remove_pointer_t<decltype(tag)>;
        const auto* in = static_cast<const E*>(input.data_ptr());
        auto* o = static_cast<E*>(out.data_ptr());
        // Rows are split whole, so a gate and its up half are always handled by the same task.
        parallel::parallel_for(0, rows, fused_detail::row_grain(width, fused_detail::kExpElementsPerTask), [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t r = begin; r < end; ++r)
                loops.silu_mul(in + r * 2 * width, in + r * 2 * width + width, o + r * width, width);
        });
    });
    if (vectorized) return out;
    fused_detail::with_element_type(input.scalar_type(), [&](auto tag) {
        using T = decltype(tag);
        const T* in = input.data_ptr<T>();
        T* o = out.data_ptr<T>();
        parallel::parallel_for(0, rows, fused_detail::row_grain(width, fused_detail::kExpElementsPerTask), [&](std::int64_t begin, std::int64_t end) {
            for (std::int64_t r = begin; r < end; ++r) {
                const T* gate = in + r * 2 * width;
                const T* up = gate + width;
                T* row = o + r * width;
                for (std::int64_t i = 0; i < width; ++i) {
                    // silu(gate) is rounded to T before the multiply, and the product is rounded
                    // once more by the conversion.
                    row[i] = T(round_to<T>(silu_of(static_cast<float>(gate[i]))) * static_cast<float>(up[i]));
                }
            }
        });
    });
    return out;
}

}  // namespace tessalin
