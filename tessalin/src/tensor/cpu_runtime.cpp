#include "tensor/cpu_runtime.hpp"

#include <mutex>
#include <thread>

#include <ATen/Parallel.h>

namespace tessalin {

void configure_compute_threads() {
    const unsigned cores = std::thread::hardware_concurrency();
    if (cores > 0) at::set_num_threads(static_cast<int>(cores));
}

void configure_cpu_runtime() {
    static std::once_flag once;
    std::call_once(once, [] { configure_compute_threads(); });
}

}  // namespace tessalin
