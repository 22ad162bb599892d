/*
 * Byte arithmetic for the key/value memory check, saturating at the largest 64-bit value so that
 * an oversized request reads as needing everything instead of wrapping to a small number;
 * check_generation_memory compares the total with what is available.
 */
#include "voxcpm2/model/generation_memory.hpp"

#include <limits>
#include <string>

#include <fmt/format.h>

namespace tessalin {

namespace {

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

std::string size_text(std::uint64_t bytes) {
    const double value = static_cast<double>(bytes);
    // Decimal units: 1,500,000,000 bytes prints as 1.5 GB, and 250,000,000 bytes as 250.0 MB.
    if (value >= 1e9) return fmt::format("{:.1f} GB", value / 1e9);
    return fmt::format("{:.1f} MB", value / 1e6);
}

}  // namespace

// Compares b with the room left above a, so the test itself never overflows.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kNoLimit - a ? kNoLimit : a + b; }

// a = 0 skips the division; otherwise b > max / a holds exactly when a * b would exceed max.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) { return a != 0 && b > kNoLimit / a ? kNoLimit : a * b; }

std::uint64_t key_value_bytes(std::uint64_t layers, std::uint64_t batch, std::uint64_t kv_heads,
                              std::uint64_t positions, std::uint64_t head_dim, std::uint64_t element_bytes) {
    std::uint64_t bytes = 2;  // a key and a value tensor per layer
    for (std::uint64_t factor : {layers, batch, kv_heads, positions, head_dim, element_bytes})
        bytes = saturating_mul(bytes, factor);
    return bytes;
}

Result<void> check_generation_memory(std::uint64_t needed, std::optional<std::uint64_t> available) {
    // An unknown figure passes, and so does a need equal to what is available.
    if (!available || needed <= *available) return {};
    return std::unexpected(VoxCpmError::other(fmt::format(
        "this generation needs {} of memory for the keys and values of its language models, but only {} are "
        "available",
        size_text(needed), size_text(*available))));
}

}  // namespace tessalin
