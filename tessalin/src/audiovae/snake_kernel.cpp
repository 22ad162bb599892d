#include "audiovae/snake_kernel.hpp"

#include <cmath>
#include <cstring>

#include <ATen/Parallel.h>
#include <torch/torch.h>

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define TESSALIN_SNAKE_AVX2 1
#define TESSALIN_SNAKE_AVX2_TARGET __attribute__((target("avx2,fma")))
#define TESSALIN_SNAKE_INLINE inline __attribute__((always_inline))
#else
#define TESSALIN_SNAKE_INLINE inline
#endif

namespace tessalin {

namespace {

// |alpha v| up to which the reduction below is exact: k = round(t / pi) stays under 2^11, so
// k times each 12-bit part of pi is exact in f32.
constexpr float kReducedRange = 6000.0f;
constexpr float kInversePi = 0.318309886183790671538f;
constexpr float kPiHigh = 3.1416015625f;
constexpr float kPiMiddle = -8.907169103622437e-06f;
constexpr float kPiLow = -1.7411031505432106e-09f;
// Adding and subtracting 1.5 * 2^23 rounds an f32 of magnitude below 2^22 to an integer.
constexpr float kRoundingShift = 12582912.0f;

TESSALIN_SNAKE_INLINE float widen(float v) { return v; }

TESSALIN_SNAKE_INLINE float widen(std::uint16_t bits) {
    const std::uint32_t wide = static_cast<std::uint32_t>(bits) << 16;
    float f;
    std::memcpy(&f, &wide, 4);
    return f;
}

TESSALIN_SNAKE_INLINE void narrow(float v, float& out) { out = v; }

// Round to nearest even; NaN stays a (quiet) NaN.
TESSALIN_SNAKE_INLINE void narrow(float v, std::uint16_t& out) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    const std::uint32_t rounded = (bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16;
    out = (bits & 0x7FFFFFFFu) > 0x7F800000u ? std::uint16_t{0x7FC0} : static_cast<std::uint16_t>(rounded);
}

// sin(t)^2 for |t| <= kReducedRange: t - k pi has the same squared sine as t.
TESSALIN_SNAKE_INLINE float reduced_sine_squared(float t) {
    const float k = (t * kInversePi + kRoundingShift) - kRoundingShift;
    float r = t - k * kPiHigh;
    r = r - k * kPiMiddle;
    r = r - k * kPiLow;
    const float r2 = r * r;
    float p = 2.6083159809786593541503e-06f;
    p = p * r2 - 0.0001981069071916863322258f;
    p = p * r2 + 0.00833307858556509017944336f;
    p = p * r2 - 0.166666597127914428710938f;
    const float s = r + r * r2 * p;
    return s * s;
}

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
template <class E>
TESSALIN_SNAKE_AVX2_TARGET bool row_avx2(const E* x, E* y, std::int64_t n, RowTerms c) {
    return row_body(x, y, n, c);
}

bool has_avx2_fma() {
    static const bool present = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return present;
}
#endif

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
    const std::int64_t grain = std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(length, 1));
    at::parallel_for(0, rows, grain, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t r = begin; r < end; ++r) {
            const std::int64_t ch = r % channels;
            const RowTerms c{alpha[ch], inverse[ch], scale ? scale[ch] : 1.0f, bias ? bias[ch] : 0.0f};
            const E* in = x + r * length;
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
    torch::Tensor y = torch::empty({batch, channels, left_pad + length}, x.options());
    const std::int64_t rows = batch * channels;
    if (x.scalar_type() == torch::kFloat32) {
        run(x.data_ptr<float>(), y.data_ptr<float>(), rows, channels, length, left_pad, terms);
    } else {
        run(reinterpret_cast<const std::uint16_t*>(x.data_ptr<c10::BFloat16>()),
            reinterpret_cast<std::uint16_t*>(y.data_ptr<c10::BFloat16>()), rows, channels, length, left_pad, terms);
    }
    return y;
}

}  // namespace tessalin
