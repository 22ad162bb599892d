#pragma once

// The scalar arithmetic of the Snake activation shared by its kernels: bfloat16 <-> f32, and
// sin(t)^2 as a polynomial after reduction by pi. Functions are inline so that each kernel's
// vectorised loop compiles them for its own instruction set.

#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernels/kernel_isa.hpp"

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define TESSALIN_SNAKE_AVX2 1
#define TESSALIN_SNAKE_AVX2_TARGET __attribute__((target("avx2,fma")))
#define TESSALIN_SNAKE_INLINE inline __attribute__((always_inline))
#else
#define TESSALIN_SNAKE_INLINE inline
#endif

namespace tessalin::snake_math {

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

#ifdef TESSALIN_SNAKE_AVX2
// Whether this process runs AVX2 with FMA (the processor has it, within the instruction-set cap).
inline bool has_avx2_fma() { return kernels::isa_supported(kernels::KernelIsa::Avx2); }
#endif

}  // namespace tessalin::snake_math
