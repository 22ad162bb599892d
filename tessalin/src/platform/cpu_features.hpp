#pragma once

namespace tessalin::platform {

// True when the processor executes the x86-64 F16C half-precision conversion
// instructions (VCVTPS2PH / VCVTPH2PS). Detected at run time; false on other processors.
bool cpu_has_f16c();

// True when the processor and the operating system support 256-bit AVX2 with fused
// multiply-add. Detected at run time; false on other processors.
bool cpu_has_avx2_fma();

// True when the processor and the operating system support the AVX-512 foundation with the
// byte/word and vector-length extensions (512-bit float arithmetic with masked loads).
bool cpu_has_avx512();

// True when, on top of cpu_has_avx512(), the processor has the AVX-512 bfloat16
// instructions (VDPBF16PS, VCVTNEPS2BF16).
bool cpu_has_avx512_bf16();

// The number of processors this process may run on (its affinity mask), at least 1.
unsigned usable_core_count();

}  // namespace tessalin::platform
