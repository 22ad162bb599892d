#pragma once

// The SONAREL_MAX_CPU_ISA setting, for tests and benchmarks: it makes this process run as a
// processor with at most the named instruction set would ("portable", "avx2", "avx512" or
// "avx512_bf16"; unset or empty for no cap). It caps the hand-written kernels, and below
// "avx512" it also turns off the tensor library's oneDNN path, whose bfloat16 products only
// processors with AVX-512 get (elsewhere the library takes its reference path, which rounds
// partial sums to bfloat16); oneDNN's own code generation is capped the same way
// (library_isa_cap.hpp). A cap above what the processor runs changes nothing. An unknown value is
// an InvalidConfig error: the model load, the test binaries and the benchmarks report it, and the
// kernels take their portable paths.

#include <optional>
#include <string>

#include "error/voxcpm_error.hpp"
#include "kernels/kernel_isa.hpp"

namespace tessalin::kernels {

inline constexpr const char* kIsaCapSetting = "SONAREL_MAX_CPU_ISA";

// The cap a value of the setting names; none for no cap (unset or empty).
Result<std::optional<KernelIsa>> isa_cap_from_setting(const std::optional<std::string>& value);

// This process's cap, read from the environment once, and what it leaves of the processor.
// The tensor library and oneDNN take it from apply_isa_cap_to_libraries (library_isa_cap.hpp).
struct ProcessIsaCap {
    Result<std::optional<KernelIsa>> setting;
    KernelIsa effective = KernelIsa::Portable;  // the processor's best within the cap
};

const ProcessIsaCap& process_isa_cap();

}  // namespace tessalin::kernels
