/*
 * Binds the given compute threads and sizes the tensor library's pool to their team.
 */
#include "tensor/cpu_compute_scope.hpp"

#include <ATen/Parallel.h>

namespace tessalin {

CpuComputeScope::CpuComputeScope(parallel::ComputeThreads* threads) : binding_(threads) {
    if (threads == nullptr) return;
    const int team = static_cast<int>(threads->team_size());
    // Resizing only on a change avoids rebuilding the OpenMP team.
    if (at::get_num_threads() != team) at::set_num_threads(team);
}

}  // namespace tessalin
