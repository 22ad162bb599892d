/*
 * Guards size arithmetic against 64-bit overflow and turns each overflow into an InvalidConfig
 * error whose text names the quantity. check_tensor_size starts from the largest element size and
 * multiplies in each dimension, so the product it tests is the tensor's worst-case byte size.
 */
#include "minicpm4/size_check.hpp"

#include <limits>

#include <fmt/format.h>

namespace tessalin {

namespace {

// The largest signed 64-bit value, 2^63 - 1, held as unsigned. Each dimension and the byte total
// must stay at or below it.
constexpr std::uint64_t kLargestSize = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr std::uint64_t kLargestElementBytes = 8;

// Tests by division before multiplying. With b = 0 the product is 0 and cannot overflow. When the
// function returns true, product is left unchanged.
bool mul_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& product) {
    if (b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b) return true;
    product = a * b;
    return false;
}

VoxCpmError overflow(std::string_view what) {
    return VoxCpmError::invalid_config(fmt::format("{} overflows 64 bits", what));
}

}  // namespace

Result<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b, std::string_view what) {
    std::uint64_t product = 0;
    if (mul_overflows(a, b, product)) return std::unexpected(overflow(what));
    return product;
}

Result<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b, std::string_view what) {
    if (a > std::numeric_limits<std::uint64_t>::max() - b) return std::unexpected(overflow(what));
    return a + b;
}

Result<void> check_tensor_size(std::span<const std::uint64_t> dims, std::string_view what) {
    std::uint64_t bytes = kLargestElementBytes;
    bool fits = true;
    for (std::uint64_t dim : dims) {
        // After an overflow, bytes keeps its last value and fits stays false, so the remaining
        // dimensions are still visited but the tensor is already refused. For example, dims {2^62,
        // 2} overflow at 8 * 2^62 = 2^65. Empty dims leave bytes at 8, which passes.
        if (dim > kLargestSize || mul_overflows(bytes, dim, bytes)) fits = false;
    }
    if (!fits || bytes > kLargestSize) {
        return std::unexpected(VoxCpmError::invalid_config(fmt::format("size of {} overflows 64 bits", what)));
    }
    return {};
}

}  // namespace tessalin
