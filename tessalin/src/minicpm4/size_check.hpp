#pragma once

// Checked size arithmetic for building the model tree: every tensor size the tree derives
// from the configuration goes through these, so that a configuration whose products do not
// fit is refused with InvalidConfig instead of wrapping around.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "error/voxcpm_error.hpp"

namespace tessalin {

// a * b, or InvalidConfig "{what} overflows 64 bits".
Result<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b, std::string_view what);
// a + b, or InvalidConfig "{what} overflows 64 bits".
Result<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b, std::string_view what);

// A tensor of these dimensions can be created: every dimension and the byte size of the
// whole tensor (at up to 8 bytes per element) fit the tensor library's signed 64-bit sizes.
// Otherwise InvalidConfig "size of {what} overflows 64 bits".
Result<void> check_tensor_size(std::span<const std::uint64_t> dims, std::string_view what);
inline Result<void> check_tensor_size(std::initializer_list<std::uint64_t> dims, std::string_view what) {
    return check_tensor_size(std::span<const std::uint64_t>(dims.begin(), dims.size()), what);
}

// One tensor of a group of size checks.
struct TensorSizeCheck {
    std::vector<std::uint64_t> dims;
    const char* what;
};

}  // namespace tessalin
