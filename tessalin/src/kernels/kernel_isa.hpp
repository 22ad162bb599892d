#pragma once

// The instruction sets the hand-written CPU kernels come in, and the best one this processor
// runs. Every kernel has a portable path; the others are chosen at run time.

#include <string_view>

namespace tessalin::kernels {

enum class KernelIsa {
    Portable,  // plain C++, any processor
    Avx2,      // AVX2 with FMA, 256-bit
    Avx512,    // AVX-512 F/BW/VL/DQ; bfloat16 products also need AVX512_BF16
};

// Whether this processor runs `isa` for products of `bfloat16` (true) or float32 (false) data.
bool isa_supported(KernelIsa isa, bool bfloat16);

// The fastest supported instruction set for bfloat16 or float32 products (detected once).
KernelIsa best_isa(bool bfloat16);

std::string_view isa_name(KernelIsa isa);

}  // namespace tessalin::kernels
