/*
 * Computes the Snake activation one row at a time, a row being one (batch, channel) pair of a
 * contiguous [B, C, T] tensor. Each output row gets left_pad zero frames, then v + inverse_alpha *
 * sin(alpha v)^2 with v = x * scale + bias, in f32. The rows are split over libtorch's threads.
 * Each row first uses the polynomial sine, through the AVX2/FMA-compiled copy when the process
 * supports it. It is recomputed with std::sin when any |alpha v| leaves the reduced range.
 * bfloat16 moves as raw 16-bit patterns through widen and narrow.
 */
#include "audiovae/snake_kernel.hpp"

#include <cmath>
#include <cstring>

#include <torch/types.h>

#include "audiovae/snake_math.hpp"
#include "tensor/library_parallel_for.hpp"

namespace tessalin {

namespace {

using namespace snake_math;

// One row's channel terms, read once per row; scale is 1 and bias 0 when their tensors are
// undefined.
struct RowTerms {
    float alpha, inverse_alpha, scale, bias;
};

// One row; false when some |alpha v| lies outside the reduced range (the row is then wrong).
template <class E>
TESSALIN_SNAKE_INLINE bool row_body(const E* __restrict x, E* __restrict y, std::int64_t n, RowTerms c) {
    int outside = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        const float v = widen(x[i]) * c.scale + c.bias;
        const float t = c.alpha * v;
        // The out-of-range flag is accumulated without leaving the loop, so the loop body has no
        // branch; the whole row is still written, and the caller then overwrites it.
        outside |= static_cast<int>(std::fabs(t) > kReducedRange);
        narrow(v + c.inverse_alpha * reduced_sine_squared(t), y[i]);
    }
    return outside == 0;
}

template <class E>
bool row_portable(const E* x, E* y, std::int64_t n, RowTerms c) {
    return row_body(x, y, n, c);
}

#ifdef TESSALIN_SNAKE_AVX2
// The same body compiled for AVX2 with FMA; row_body is always_inline, so its loop is generated
// again under this target.
template <class E>
TESSALIN_SNAKE_AVX2_TARGET bool row_avx2(const E* x, E* y, std::int64_t n, RowTerms c) {
    return row_body(x, y, n, c);
}

#endif

// The slower fallback: std::sin needs no range reduction, so it is correct for any |alpha v|.
template <class E>
void row_with_library_sine(const E* x, E* y, std::int64_t n, RowTerms c) {
    for (std::int64_t i = 0; i < n; ++i) {
        const float v = widen(x[i]) * c.scale + c.bias;
        const float s = std::sin(c.alpha * v);
        narrow(v + c.inverse_alpha * (s * s), y[i]);
    }
}

template <class E>
void run(const E* x, E* y, std::int64_t rows, std::int64_t channels, std::int64_t length, std::int64_t left_pad,
         const SnakeChannelTerms& terms) {
    const float* alpha = terms.alpha.data_ptr<float>();
    const float* inverse = terms.inverse_alpha.data_ptr<float>();
    const float* scale = terms.scale.defined() ? terms.scale.data_ptr<float>() : nullptr;
    const float* bias = terms.bias.defined() ? terms.bias.data_ptr<float>() : nullptr;
#ifdef TESSALIN_SNAKE_AVX2
    const auto row = has_avx2_fma() ? &row_avx2<E> : &row_portable<E>;
#else
    const auto row = &row_portable<E>;
#endif
    // Rows per task, about 16384 elements' worth: a length of 1000 gives 16 rows per task, and any
    // length above 16384 gives 1.
    const std::int64_t grain = std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(length, 1));
    // On libtorch's threads, like the convolutions on either side of it.
    library_parallel_for(0, rows, grain, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t r = begin; r < end; ++r) {
            // Rows are batch-major, so row r is channel r mod C; with C = 4, row 9 is batch 2,
            // channel 1.
            const std::int64_t ch = r % channels;
            const RowTerms c{alpha[ch], inverse[ch], scale ? scale[ch] : 1.0f, bias ? bias[ch] : 0.0f};
            const E* in = x + r * length;
            // Output rows are left_pad frames longer than input rows, so their stride differs from
            // the input's.
            E* out = y + r * (left_pad + length);
            std::memset(static_cast<void*>(out), 0, static_cast<std::size_t>(left_pad) * sizeof(E));
            if (!row(in, out + left_pad, length, c)) row_with_library_sine(in, out + left_pad, length, c);
        }
    });
}

}  // namespace

bool snake_kernel_applies(const torch::Tensor& x) {
    return x.device().is_cpu() && x.dim() == 3 && x.is_contiguous() &&
           (x.scalar_type() == torch::kFloat32 || x.scalar_type() == torch::kBFloat16);
}

torch::Tensor snake_kernel(const torch::Tensor& x, const SnakeChannelTerms& terms, std::int64_t left_pad) {
    const std::int64_t batch = x.size(0);
    const std::int64_t channels = x.size(1);
    const std::int64_t length = x.size(2);
    // Every frame of y is written by run (padding or activation), so no zero fill is needed.
    torch::Tensor y = torch::empty({batch, channels, left_pad + length}, x.options());
    const std::int64_t rows = batch * channels;
    if (x.scalar_type() == torch::kFloat32) {
        run(x.data_ptr<float>(), y.data_ptr<float>(), rows, channels, length, left_pad, terms);
    } else {
        // The bfloat16 storage is handed to run as 16-bit patterns, which widen shifts into the
        // upper half of an f32.
        run(reinterpret_cast<const std::uint16_t*>(x.data_ptr<c10::BFloat16>()),
            reinterpret_cast<std::uint16_t*>(y.data_ptr<c10::BFloat16>()), rows, channels, length, left_pad, terms);
    }
    return y;
}

}  // namespace tessalin
