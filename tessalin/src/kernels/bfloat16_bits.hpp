#pragma once

// bfloat16 <-> float on bit patterns, for the portable kernel paths: widening is exact, narrowing
// rounds to nearest even and keeps NaN a (quiet) NaN, as the tensor library does.

#include <cstdint>
#include <cstring>

namespace tessalin::kernels {

inline float bfloat16_to_float(std::uint16_t bits) {
    const std::uint32_t wide = static_cast<std::uint32_t>(bits) << 16;
    float value;
    std::memcpy(&value, &wide, sizeof(value));
    return value;
}

inline std::uint16_t float_to_bfloat16(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    if ((bits & 0x7fffffffu) > 0x7f800000u) return static_cast<std::uint16_t>((bits >> 16) | 0x0040u);
    bits += 0x7fffu + ((bits >> 16) & 1u);
    return static_cast<std::uint16_t>(bits >> 16);
}

}  // namespace tessalin::kernels
