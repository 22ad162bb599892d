#include "kernels/library_isa_cap.hpp"

#include <mutex>

#include <ATen/Context.h>

#include "kernels/isa_cap.hpp"

#ifdef TESSALIN_HAVE_DNNL
#include <dnnl.h>
#endif

namespace tessalin::kernels {

void apply_isa_cap_to_libraries() {
    static std::once_flag once;
    std::call_once(once, [] {
        const KernelIsa effective = process_isa_cap().effective;
        if (effective >= machine_isa()) return;
        // The library's bfloat16 products and convolutions go through oneDNN only on processors
        // with AVX-512; below that cap they take the reference path an AVX2 processor gets.
        if (effective < KernelIsa::Avx512) at::globalContext().setUserEnabledMkldnn(false);
#ifdef TESSALIN_HAVE_DNNL
        const dnnl_cpu_isa_t dnnl_isa = effective == KernelIsa::Avx512Bf16 ? dnnl_cpu_isa_avx512_core_bf16
                                        : effective == KernelIsa::Avx512   ? dnnl_cpu_isa_avx512_core
                                        : effective == KernelIsa::Avx2     ? dnnl_cpu_isa_avx2
                                                                           : dnnl_cpu_isa_sse41;
        (void)dnnl_set_max_cpu_isa(dnnl_isa);
#endif
    });
}

}  // namespace tessalin::kernels
