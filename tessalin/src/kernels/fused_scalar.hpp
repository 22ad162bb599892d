#pragma once

// Shared pieces of the fused loops: the element types they handle and the rounding of an f32
// value to one of them. Internal to the kernels module.

#include <cstdint>
#include <type_traits>

#include <c10/core/ScalarType.h>
#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>

#include "kernels/fused_rows.hpp"

namespace tessalin::fused_detail {

// True for the element types the fused loops handle: float32, bfloat16 and IEEE half.
inline bool handled_type(c10::ScalarType type) {
    return type == c10::kFloat || type == c10::kBFloat16 || type == c10::kHalf;
}

// Calls f with a value of the element type `type` (one of the handled types).
template <typename F>
void with_element_type(c10::ScalarType type, F&& f) {
    switch (type) {
        case c10::kBFloat16: f(c10::BFloat16{}); break;
        case c10::kHalf: f(c10::Half{}); break;
        default: f(float{}); break;
    }
}

// Calls f(loops, element) with the vectorized row loops of `type` and a pointer-typed tag of its
// storage (float* or std::uint16_t*) when there are such loops (float32 and bfloat16); returns
// false for the other handled types, which take the loops over c10's element types.
template <typename F>
bool with_row_loops(c10::ScalarType type, F&& f) {
    if (type == c10::kFloat) {
        f(kernels::fused_row_loops_f32(), static_cast<float*>(nullptr));
        return true;
    }
    if (type == c10::kBFloat16) {
        f(kernels::fused_row_loops_bf16(), static_cast<std::uint16_t*>(nullptr));
        return true;
    }
    return false;
}

// The f32 value v stored as T and read back: what a libtorch operation with a T result hands
// to the next one. For float itself, v.
template <typename T>
inline float round_to(float v) {
    if constexpr (std::is_same_v<T, float>) {
        return v;
    } else {
        return static_cast<float>(T(v));
    }
}

// The elements one task of a cheap element-wise loop (a norm, a rotation, an add) takes: below
// this the loop stays on the calling thread, which is quicker than waking the pool (a LocDiT
// pass's 22 rows of 1024 run serially).
inline constexpr std::int64_t kCheapElementsPerTask = 65536;
// The same for the loops with an exponential in them (SiLU), several times dearer per element.
inline constexpr std::int64_t kExpElementsPerTask = 8192;

// The number of rows of `width` elements one task of a parallel loop takes, for tasks of about
// `elements_per_task` elements.
inline std::int64_t row_grain(std::int64_t width, std::int64_t elements_per_task = kCheapElementsPerTask) {
    return width >= elements_per_task ? 1 : elements_per_task / (width > 0 ? width : 1);
}

}  // namespace tessalin::fused_detail
