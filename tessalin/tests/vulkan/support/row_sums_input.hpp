#pragma once

// The matrix whose row sums the determinism tests compare: values of mixed sign and magnitude,
// so that a different order of the sums would change their low bits.

#include <cstdint>
#include <vector>

namespace tessalin::vulkan::testing {

inline constexpr std::uint32_t kRowSumsRows = 24;
inline constexpr std::uint32_t kRowSumsCols = 10007;

inline std::vector<float> row_sums_input() {
    std::vector<float> values(std::size_t{kRowSumsRows} * kRowSumsCols);
    std::uint32_t state = 12345;
    for (float& value : values) {
        state = state * 1664525u + 1013904223u;
        const float unit = static_cast<float>(state >> 8) / 16777216.0f;  // [0, 1)
        value = (unit - 0.5f) * static_cast<float>(1 + (state & 0xff));
    }
    return values;
}

}  // namespace tessalin::vulkan::testing
