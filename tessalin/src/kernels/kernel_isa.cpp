/*
 * Detects the processor's instruction-set level once, and provides the capped level and the names
 * the cap setting is matched against.
 */
#include "kernels/kernel_isa.hpp"

#include <algorithm>

#include "kernels/isa_cap.hpp"
#include "platform/cpu_features.hpp"

namespace tessalin::kernels {

KernelIsa machine_isa() {
    // Tests from the highest level down, so the first feature found sets the level.
    static const KernelIsa machine = platform::cpu_has_avx512_bf16() ? KernelIsa::Avx512Bf16
                                     : platform::cpu_has_avx512()    ? KernelIsa::Avx512
                                     : platform::cpu_has_avx2_fma()  ? KernelIsa::Avx2
                                                                     : KernelIsa::Portable;
    return machine;
}

KernelIsa best_isa() { return process_isa_cap().effective; }

// Relies on the enum's order: any level at or below the capped best is allowed.
bool isa_supported(KernelIsa isa) { return isa <= best_isa(); }

std::string_view isa_name(KernelIsa isa) {
    switch (isa) {
        case KernelIsa::Portable:
            return "portable";
        case KernelIsa::Avx2:
            return "avx2";
        case KernelIsa::Avx512:
            return "avx512";
        case KernelIsa::Avx512Bf16:
            return "avx512_bf16";
    }
    // Reached only for values outside the four enumerators.
    return "unknown";
}

}  // namespace tessalin::kernels
