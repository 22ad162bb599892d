#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tessalin::testing {

// The 16-bit elements held in a tensor record's bytes (host order).
inline std::vector<std::uint16_t> halves_of(const std::vector<std::byte>& bytes) {
    std::vector<std::uint16_t> out(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

}  // namespace tessalin::testing
