#include "kernels/kernel_isa.hpp"

#include "platform/cpu_features.hpp"

namespace tessalin::kernels {

bool isa_supported(KernelIsa isa, bool bfloat16) {
    switch (isa) {
        case KernelIsa::Portable:
            return true;
        case KernelIsa::Avx2:
            return platform::cpu_has_avx2_fma();
        case KernelIsa::Avx512:
            return bfloat16 ? platform::cpu_has_avx512_bf16() : platform::cpu_has_avx512();
    }
    return false;
}

KernelIsa best_isa(bool bfloat16) {
    static const KernelIsa bf16_best = isa_supported(KernelIsa::Avx512, true) ? KernelIsa::Avx512
                                       : isa_supported(KernelIsa::Avx2, true) ? KernelIsa::Avx2
                                                                              : KernelIsa::Portable;
    static const KernelIsa f32_best = isa_supported(KernelIsa::Avx512, false) ? KernelIsa::Avx512
                                      : isa_supported(KernelIsa::Avx2, false) ? KernelIsa::Avx2
                                                                              : KernelIsa::Portable;
    return bfloat16 ? bf16_best : f32_best;
}

std::string_view isa_name(KernelIsa isa) {
    switch (isa) {
        case KernelIsa::Portable:
            return "portable";
        case KernelIsa::Avx2:
            return "avx2";
        case KernelIsa::Avx512:
            return "avx512";
    }
    return "unknown";
}

}  // namespace tessalin::kernels
