#pragma once

// The instruction-set cap (isa_cap.hpp) as the tensor library and oneDNN take it.

namespace tessalin::kernels {

// Applies this process's cap to the libraries, once: below avx512 the tensor library's oneDNN
// path is turned off, and oneDNN's code generation is capped to the same instruction set (which
// it only accepts before it has generated code). The model load, the test binaries and the
// benchmarks call it before anything runs; the product routing calls it before it reads the
// library's state.
void apply_isa_cap_to_libraries();

}  // namespace tessalin::kernels
