#include "tensor/cpu_runtime.hpp"

#include <mutex>

#include <ATen/Parallel.h>

#include "platform/blas_threads.hpp"
#include "platform/cpu_features.hpp"
#include "platform/memory_policy.hpp"

namespace tessalin {

void configure_compute_threads() {
    at::set_num_threads(static_cast<int>(platform::usable_core_count()));
    // The tensor library's pool does the parallel work, the few-row products included; a BLAS
    // call made from it must not start a second pool of spinning threads beside it.
    (void)platform::set_blas_threads(1);
}

void configure_cpu_runtime() {
    static std::once_flag once;
    std::call_once(once, [] {
        configure_compute_threads();
        platform::configure_memory_policy();
    });
}

}  // namespace tessalin
