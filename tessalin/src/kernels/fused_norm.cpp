/*
 * RMS normalisation, in a plain form and in a form fused with a residual add. Both entry points
 * convert the weight once to an f32 gain vector and make the inputs contiguous. Then, row by row,
 * they widen the values to f32, sum the squares in eight lanes, and write row * 1/sqrt(mean square
 * + eps) * gain, rounded to the element type. The vectorised row loops are tried first, and the
 * scalar templates here run when the type has none. The residual form also stores the rounded sum
 * h + branch (scaled), so the caller keeps the updated stream.
 */
#include "kernels/fused_norm.hpp"

#include <cmath>
#include <type_traits>
#include <vector>

#include "parallel/parallel_loop.hpp"
#include <c10/core/InferenceMode.h>
#include <torch/types.h>

#include "kernels/fused_scalar.hpp"

namespace tessalin {

namespace {

using fused_detail::round_to;

constexpr std::int64_t kSquareSumLanes = 8;

// The sum of squares of n f32 values, in kSquareSumLanes independent partial sums.
inline float sum_of_squares(const float* x, std::int64_t n) {
    float lanes[kSquareSumLanes] = {};
    std::int64_t i = 0;
    for (; i + kSquareSumLanes <= n; i += kSquareSumLanes)
        for (std::int64_t l = 0; l < kSquareSumLanes; ++l) lanes[l] += x[i + l] * x[i + l];
    float total = 0.0f;
    for (; i < n; ++i) total += x[i] * x[i];
    for (std::int64_t l = 0; l < kSquareSumLanes; ++l) total += lanes[l];
    return total;
}

// Normalises one row held in f32 (`row`) into `out`, with the gain `gain` in f32.
template <typename T>
inline void normalise_row(const float* row, const float* gain, std::int64_t n, float eps, T* out) {
    // An all-zero row still gives a finite inverse through eps; for example, eps 1e-6 makes it
    // 1000, and the output stays 0.
    const float mean_square = sum_of_squares(row, n) / static_cast<float>(n);
    const float inverse = 1.0f / std::sqrt(mean_square + eps);
    // The row is multiplied by inverse first and then by gain, with one rounding to T.
    for (std::int64_t i = 0; i < n; ++i) out[i] = T((row[i] * inverse) * gain[i]);
}

template <typename T>
void norm_rows(const T* x, const float* gain, std::int64_t rows, std::int64_t width, float eps, T* out) {
    parallel::parallel_for(0, rows, fused_detail::row_grain(width), [&](std::int64_t begin, std::int64_t end) {
        // One f32 scratch row per task, reused for each of its rows.
        std::vector<float> row(static_cast<std::size_t>(width));
        for (std::int64_t r = begin; r < end; ++r) {
            const T* in = x + r * width;
            for (std::int64_t i = 0; i < width; ++i) row[i] = static_cast<float>(in[i]);
            normalise_row(row.data(), gain, width, eps, out + r * width);
        }
    });
}

template <typename T>
void residual_norm_rows(const T* h, const T* branch, std::optional<float> scale, const float* gain, std::int64_t rows,
                        std::int64_t width, float eps, T* sum, T* out) {
    parallel::parallel_for(0, rows, fused_detail::row_grain(width), [&](std::int64_t begin, std::int64_t end) {
        std::vector<float> row(static_cast<std::size_t>(width));
        for (std::int64_t r = begin; r < end; ++r) {
            const std::int64_t offset = r * width;
            if (scale) {
                const float s = *scale;
                for (std::int64_t i = 0; i < width; ++i) {
                    // Rounding the scaled branch and then the sum to T, before normalising, makes
                    // the normalised output come from exactly the stored sum.
                    const float scaled = round_to<T>(static_cast<float>(branch[offset + i]) * s);
                    row[i] = round_to<T>(static_cast<float>(h[offset + i]) + scaled);
                }
            } else {
                for (std::int64_t i = 0; i < width; ++i)
                    row[i] = round_to<T>(static_cast<float>(h[offset + i]) + static_cast<float>(branch[offset + i]));
            }
            // row already holds values representable in T, so this conversion is exact, and sum
            // agrees with what was normalised.
            for (std::int64_t i = 0; i < width; ++i) sum[offset + i] = T(row[i]);
            normalise_row(row.data(), gain, width, eps, out + offset);
        }
    });
}

}  // namespace

// Converts a weight of any handled type to f32 once; every row then reads the same gain vector.
std::vector<float> fused_norm_gain(const torch::Tensor& weight) {
    const torch::Tensor w = weight.contiguous();
    std::vector<float> gain(static_cast<std::size_t>(w.numel()));
    fused_detail::with_element_type(w.scalar_type(), [&](auto tag) {
        using W = decltype(tag);
        const W* data = w.data_ptr<W>();
        for (std::size_t i = 0; i < gain.size(); ++i) gain[i] = static_cast<float>(data[i]);
    });
    return gain;
}

// All the conditions fused_rms_norm relies on: a non-empty x, one weight per element of the last
// dimension, handled types, and CPU tensors.
bool fused_rms_norm_handles(const torch::Tensor& x, const torch::Tensor& weight) {
    return x.defined() && weight.defined() && x.dim() >= 1 && x.numel() > 0 && weight.dim() == 1 &&
           x.size(-1) == weight.size(0) && fused_detail::handled_type(x.scalar_type()) &&
           fused_detail::handled_type(weight.scalar_type()) && x.device().is_cpu() && weight.device().is_cpu();
}

torch::Tensor fused_rms_norm(const torch::Tensor& x, const torch::Tensor& weight, float eps) {
    c10::InferenceMode inference;
    const torch::Tensor input = x.contiguous();
    torch::Tensor out = torch::empty_like(input, at::MemoryFormat::Contiguous);
    const std::vector<float> gain = fused_norm_gain(weight);
    const std::int64_t width = input.size(-1);
    // Example: x [2, 5, 1024] gives width 1024 and rows 10.
    const std::int64_t rows = input.numel() / width;
    const bool vectorized = fused_detail::with_row_loops(input.scalar_type(), [&](const auto& loops, auto tag) {
        using E = std::remove_pointer_t<decltype(tag)>;
        const auto* in = static_cast<const E*>(input.data_ptr());
        auto* o = static_cast<E*>(out.data_ptr());
        parallel::parallel_for(0, rows, fused_detail::row_grain(width), [&](std::int64_t begin, std::int64_t end) {
            std::vector<float> row(static_cast<std::size_t>(width));
            for (std::int64_t r = begin; r < end; ++r) {
                loops.widen(in + r * width, row.data(), width);
                loops.normalise(row.data(), gain.data(), width, eps, o + r * width);
            }
        });
    });
    if (vectorized) return out;
    fused_detail::with_element_type(input.scalar_type(), [&](auto tag) {
        using T = decltype(tag);
        norm_rows(input.data_ptr<T>(), gain.data(), rows, width, eps, out.data_ptr<T>());
    });
    return out;
}

ResidualNorm fused_residual_rms_norm(const torch::Tensor& h, const torch::Tensor& branch, std::optional<double> scale,
                                     const torch::Tensor& weight, float eps) {
    c10::InferenceMode inference;
    const torch::Tensor stream = h.contiguous();
    const torch::Tensor added = branch.contiguous();
    ResidualNorm result{torch::empty_like(stream, at::MemoryFormat::Contiguous),
                        torch::empty_like(stream, at::MemoryFormat::Contiguous)};
    const std::vector<float> gain = fused_norm_gain(weight);
    const std::int64_t width = stream.size(-1);
    const std::int64_t rows = stream.numel() / width;
    // The scale is narrowed to f32 once; nullopt keeps the unscaled path distinct from a scale of
    // 1.
    const std::optional<float> factor = scale ? std::optional<float>(static_cast<float>(*scale)) : std::nullopt;
    const bool vectorized = fused_detail::with_row_loops(stream.scalar_type(), [&](const auto& loops, auto tag) {
        using E = std::remove_pointer_t<decltype(tag)>;
        const auto* a = static_cast<const E*>(stream.data_ptr());
        const auto* b = static_cast<const E*>(added.data_ptr());
        auto* sum = static_cast<E*>(result.sum.data_ptr());
        auto* o = static_cast<E*>(result.normed.data_ptr());
        const float s = factor ? *factor : 1.0f;
        parallel::parallel_for(0, rows, fused_detail::row_grain(width), [&](std::int64_t begin, std::int64_t end) {
            std::vector<float> row(static_cast<std::size_t>(width));
            for (std::int64_t r = begin; r < end; ++r) {
                const std::int64_t offset = r * width;
                // residual_row receives both the sum output and the f32 scratch row, and normalise
                // then reads that scratch row.
                loops.residual_row(a + offset, b + offset, factor.has_value(), s, sum + offset, row.data(), width);
                loops.normalise(row.data(), gain.data(), width, eps, o + offset);
            }
        });
    });
    if (vectorized) return result;
    fused_detail::with_element_type(stream.scalar_type(), [&](auto tag) {
        using T = decltype(tag);
        residual_norm_rows(stream.data_ptr<T>(), added.data_ptr<T>(), factor, gain.data(), rows, width, eps,
                           result.sum.data_ptr<T>(), result.normed.data_ptr<T>());
    });
    return result;
}

}  // namespace tessalin
