#pragma once

// The instruction sets the hand-written CPU kernels come in, and the best one this process uses:
// the best the processor runs, capped by the SONAREL_MAX_CPU_ISA setting (isa_cap.hpp). Every
// kernel has a portable path; the others are chosen at run time.

#include <string_view>

namespace tessalin::kernels {

// Ordered: each level includes the ones before it.
enum class KernelIsa {
    Portable,    // plain C++, any processor
    Avx2,        // AVX2 with FMA, 256-bit
    Avx512,      // AVX-512 F/BW/VL/DQ; bfloat16 is widened to f32 for the products
    Avx512Bf16,  // AVX-512 with the bfloat16 dot products (VDPBF16PS)
};

// The best instruction set the processor (and the operating system) runs, uncapped.
KernelIsa machine_isa();

// Whether this process may run `isa`: the processor runs it and the cap allows it.
bool isa_supported(KernelIsa isa);

// The best instruction set this process may run (the machine's, capped; detected once).
KernelIsa best_isa();

std::string_view isa_name(KernelIsa isa);

}  // namespace tessalin::kernels
