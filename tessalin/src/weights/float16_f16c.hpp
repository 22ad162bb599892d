#pragma once

#include <cstddef>

namespace tessalin::detail {

// F16C kernels; only call them when platform::cpu_has_f16c() is true. On processors
// without the instructions (or non-x86 builds) they are absent and these return false.
bool f16c_f32_run_to_f16(const std::byte* in, std::byte* out, std::size_t count);
bool f16c_bf16_run_to_f16(const std::byte* in, std::byte* out, std::size_t count);
bool f16c_f16_run_to_f32(const std::byte* in, std::byte* out, std::size_t count);

}  // namespace tessalin::detail
