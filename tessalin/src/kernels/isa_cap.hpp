#pragma once

// The SONAREL_MAX_CPU_ISA setting, for tests and benchmarks: it makes this process run as a
// processor with at most the named instruction set would ("portable", "avx2", "avx512" or
// "avx512_bf16"; unset or empty for no cap). It caps the hand-written kernels, and below
// "avx512" it also turns off the tensor library's oneDNN path, whose bfloat16 products only
// processors with AVX-512 get (elsewhere the library takes its reference path, which rounds
// partial sums to bfloat16); oneDNN's own code generation is capped the same way. A cap above what
// the processor runs changes nothing. An unknown value is an InvalidConfig error: the model load
// reports it, and until then the kernels take their portable paths.

#include <optional>
#include <string>

#include "error/voxcpm_error.hpp"
#include "kernels/kernel_isa.hpp"

namespace tessalin::kernels {

inline constexpr const char* kIsaCapSetting = "SONAREL_MAX_CPU_ISA";

// The cap a value of the setting names; none for no cap (unset or empty).
Result<std::optional<KernelIsa>> isa_cap_from_setting(const std::optional<std::string>& value);

// This process's cap, read from the environment once, and what it leaves of the processor.
struct ProcessIsaCap {
    Result<std::optional<KernelIsa>> setting;
    KernelIsa effective = KernelIsa::Portable;  // the processor's best within the cap
};

// Reads the setting on the first call and applies it to the tensor library and oneDNN before
// returning; the model load calls it before anything runs.
const ProcessIsaCap& process_isa_cap();

// Applies an instruction-set cap to the libraries the model calls (see above). Called once, by
// process_isa_cap.
void cap_library_isa(KernelIsa effective);

}  // namespace tessalin::kernels
