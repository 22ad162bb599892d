#pragma once

// The memory a generation's keys and values take, against what the machine has available: a
// configuration can ask for caches far larger than the machine, and a generation that grows
// past its memory is ended by the system without a word.

#include <cstdint>
#include <optional>

#include "error/voxcpm_error.hpp"

namespace tessalin {

// The keys and values of `layers` decoder layers, each a pair of tensors
// [batch, kv_heads, positions, head_dim] of `element_bytes` bytes per element; the largest
// 64-bit value when the product does not fit.
std::uint64_t key_value_bytes(std::uint64_t layers, std::uint64_t batch, std::uint64_t kv_heads,
                              std::uint64_t positions, std::uint64_t head_dim, std::uint64_t element_bytes);

// a + b and a * b, the largest 64-bit value when the result does not fit.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);

// Fails when a generation needs more than the `available` bytes; passes when the system does
// not say what is available.
Result<void> check_generation_memory(std::uint64_t needed, std::optional<std::uint64_t> available);

}  // namespace tessalin
