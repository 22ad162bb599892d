#pragma once

// Runs the model's CPU loops on a given number of threads for the life of the object: compute
// threads of that many bound to the test's thread, and the tensor library's own pool of that
// size (its previous size comes back afterwards).

#include <cstddef>
#include <memory>

#include <ATen/Parallel.h>

#include "parallel/compute_threads.hpp"
#include "tensor/cpu_compute_scope.hpp"

namespace tessalin::testing {

class ThreadCount {
public:
    explicit ThreadCount(int threads)
        : previous_(at::get_num_threads()),
          threads_(parallel::ComputeThreads::fixed(static_cast<std::size_t>(threads))),
          scope_(threads_.get()) {}
    ~ThreadCount() { at::set_num_threads(previous_); }
    ThreadCount(const ThreadCount&) = delete;
    ThreadCount& operator=(const ThreadCount&) = delete;

private:
    int previous_;
    std::unique_ptr<parallel::ComputeThreads> threads_;
    CpuComputeScope scope_;
};

}  // namespace tessalin::testing
