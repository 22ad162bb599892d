#pragma once

// The bodies of the fused row loops (fused_rows.hpp). Included by one source file per
// instruction set, each of which compiles them for its own target: everything here has internal
// linkage, so no copy built for one instruction set can stand in for another's.

#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernels/fused_rows.hpp"

namespace tessalin::kernels {
namespace {

inline float from_bits(std::uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

inline std::uint32_t to_bits(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

inline float load(float v) { return v; }
inline float load(std::uint16_t v) { return from_bits(static_cast<std::uint32_t>(v) << 16); }

// Round to nearest even; a NaN stays a quiet NaN.
inline std::uint16_t narrow_bf16(float value) {
    const std::uint32_t bits = to_bits(value);
    const std::uint32_t rounded = (bits + 0x7fffu + ((bits >> 16) & 1u)) >> 16;
    const std::uint32_t quiet = (bits >> 16) | 0x0040u;
    return static_cast<std::uint16_t>((bits & 0x7fffffffu) > 0x7f800000u ? quiet : rounded);
}

template <typename E>
inline E store(float v) {
    if constexpr (sizeof(E) == sizeof(float)) {
        return v;
    } else {
        return narrow_bf16(v);
    }
}

// v as E and read back: what a libtorch step with an E result hands to the next one.
template <typename E>
inline float round_as(float v) {
    if constexpr (sizeof(E) == sizeof(float)) {
        return v;
    } else {
        return load(narrow_bf16(v));
    }
}

// e^x in f32 within a few units in the last place: x = n ln2 + r with |r| <= ln2/2, a degree-6
// polynomial for e^r, and 2^n applied as two exact powers of two (n reaches 128 just below the
// overflow). Above the f32 range the result is infinity; below the normal range it is 0, which
// leaves a sigmoid at exactly 1 as the denormal value would; NaN stays NaN.
inline float exp_f32(float x) {
    constexpr float kHighest = 88.7228394f;   // ln(FLT_MAX)
    constexpr float kLowest = -87.3365479f;   // ln(FLT_MIN)
    const float clamped = x < kLowest ? kLowest : (x > kHighest ? kHighest : x);
    constexpr float kMagic = 12582912.0f;  // 1.5 * 2^23: adding it rounds to an integer
    const float shifted = clamped * 1.44269504088896341f + kMagic;
    const float n = shifted - kMagic;
    const auto integer = static_cast<std::int32_t>(to_bits(shifted) - to_bits(kMagic));
    float r = clamped - n * 0.693359375f;
    r = r - n * -2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * (r * r) + r + 1.0f;
    const std::int32_t half = integer >> 1;
    const float first = from_bits(static_cast<std::uint32_t>(half + 127) << 23);
    const float second = from_bits(static_cast<std::uint32_t>(integer - half + 127) << 23);
    const float result = x > kHighest ? INFINITY : (x < kLowest ? 0.0f : (p * first) * second);
    return x == x ? result : x;
}

inline float silu_f32(float g) { return g * (1.0f / (1.0f + exp_f32(-g))); }

template <typename E>
void silu_mul(const E* gate, const E* up, E* out, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) out[i] = store<E>(round_as<E>(silu_f32(load(gate[i]))) * load(up[i]));
}

template <typename E>
void silu(const E* in, E* out, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) out[i] = store<E>(silu_f32(load(in[i])));
}

template <typename E>
void scaled_add(const E* a, const E* b, bool scaled, float scale, E* out, std::int64_t n) {
    if (scaled) {
        for (std::int64_t i = 0; i < n; ++i) out[i] = store<E>(load(a[i]) + round_as<E>(load(b[i]) * scale));
    } else {
        for (std::int64_t i = 0; i < n; ++i) out[i] = store<E>(load(a[i]) + load(b[i]));
    }
}

template <typename E>
void residual_row(const E* a, const E* b, bool scaled, float scale, E* sum, float* row, std::int64_t n) {
    if (scaled) {
        for (std::int64_t i = 0; i < n; ++i) row[i] = round_as<E>(load(a[i]) + round_as<E>(load(b[i]) * scale));
    } else {
        for (std::int64_t i = 0; i < n; ++i) row[i] = round_as<E>(load(a[i]) + load(b[i]));
    }
    for (std::int64_t i = 0; i < n; ++i) sum[i] = store<E>(row[i]);
}

template <typename E>
void widen(const E* in, float* row, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i) row[i] = load(in[i]);
}

// Two vectors of partial sums, so the squares do not wait on one chain of dependent adds.
constexpr std::int64_t kLanes = 32;

template <typename E>
void normalise(const float* row, const float* gain, std::int64_t n, float eps, E* out) {
    float lanes[kLanes] = {};
    std::int64_t i = 0;
    for (; i + kLanes <= n; i += kLanes)
        for (std::int64_t l = 0; l < kLanes; ++l) lanes[l] += row[i + l] * row[i + l];
    float total = 0.0f;
    for (; i < n; ++i) total += row[i] * row[i];
    for (std::int64_t l = 0; l < kLanes; ++l) total += lanes[l];
    const float inverse = 1.0f / std::sqrt(total / static_cast<float>(n) + eps);
    for (std::int64_t j = 0; j < n; ++j) out[j] = store<E>((row[j] * inverse) * gain[j]);
}

template <typename E>
void rotate_half(const E* in, const float* cos, const float* sin, std::int64_t d, E* out) {
    const std::int64_t half = d / 2;
    for (std::int64_t i = 0; i < half; ++i) {
        const float x1 = load(in[i]);
        const float x2 = load(in[i + half]);
        out[i] = store<E>(x1 * cos[i] + (-x2) * sin[i]);
        out[i + half] = store<E>(x2 * cos[i + half] + x1 * sin[i + half]);
    }
}

constexpr std::int64_t kDotLanes = 8;

template <typename E>
inline float dot(const float* q, const E* k, std::int64_t d) {
    float lanes[kDotLanes] = {};
    std::int64_t i = 0;
    for (; i + kDotLanes <= d; i += kDotLanes)
        for (std::int64_t l = 0; l < kDotLanes; ++l) lanes[l] += q[i + l] * load(k[i + l]);
    float total = 0.0f;
    for (; i < d; ++i) total += q[i] * load(k[i]);
    for (std::int64_t l = 0; l < kDotLanes; ++l) total += lanes[l];
    return total;
}

template <typename E>
void attend_row(const AttentionRow<E>& row, float* scores, float* sum, E* out) {
    constexpr float kHidden = -INFINITY;
    float largest = kHidden;
    for (std::int64_t j = 0; j < row.keys; ++j) {
        const bool hidden = j >= row.visible_keys || (row.padding != nullptr && row.padding[j * row.padding_stride]);
        if (hidden) {
            scores[j] = kHidden;
            continue;
        }
        const float score = round_as<E>(round_as<E>(dot(row.query, row.keys_base + j * row.key_stride, row.d)) * row.scale);
        scores[j] = score;
        largest = largest < score ? score : largest;
    }
    for (std::int64_t j = 0; j < row.keys; ++j) scores[j] = exp_f32(scores[j] - largest);
    float total = 0.0f;
    for (std::int64_t j = 0; j < row.keys; ++j) total += scores[j];
    for (std::int64_t t = 0; t < row.d; ++t) sum[t] = 0.0f;
    for (std::int64_t j = 0; j < row.keys; ++j) {
        const float p = round_as<E>(scores[j] / total);
        const E* v = row.values_base + j * row.value_stride;
        for (std::int64_t t = 0; t < row.d; ++t) sum[t] += p * load(v[t]);
    }
    for (std::int64_t t = 0; t < row.d; ++t) out[t] = store<E>(sum[t]);
}

template <typename E>
constexpr FusedRowLoops<E> row_loops() {
    return FusedRowLoops<E>{&silu_mul<E>,  &silu<E>,        &scaled_add<E>, &residual_row<E>,
                            &widen<E>,     &normalise<E>,   &rotate_half<E>, &attend_row<E>};
}

}  // namespace
}  // namespace tessalin::kernels
