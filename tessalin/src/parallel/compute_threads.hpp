#pragma once

// The threads a model's parallel loops run on, and their binding to the thread that drives the
// model: the model's entry points bind its ComputeThreads for the length of a call, and every
// parallel loop under them (parallel_loop.hpp) runs on the bound pool. A thread with nothing
// bound runs those loops serially.

#include <cstddef>
#include <mutex>
#include <optional>

#include "parallel/free_core_gauge.hpp"
#include "parallel/worker_pool.hpp"

namespace tessalin::parallel {

class ComputeThreads {
public:
    // One thread per processor this process may run on (the caller among them), each region
    // taking as many as the other programs leave free.
    static std::unique_ptr<ComputeThreads> sized_to_free_cores();
    // `threads` threads (the caller among them), every region taking all of them.
    static std::unique_ptr<ComputeThreads> fixed(std::size_t threads);

    ComputeThreads(const ComputeThreads&) = delete;
    ComputeThreads& operator=(const ComputeThreads&) = delete;

    // How many threads the next region may use, at least 1.
    std::size_t team_size();
    // The most threads a region ever uses.
    std::size_t capacity() const { return pool_.workers() + 1; }

    WorkerPool& pool() { return pool_; }

private:
    ComputeThreads(std::size_t threads, std::optional<FreeCoreGauge> gauge);

    WorkerPool pool_;
    std::mutex gauge_mutex_;
    std::optional<FreeCoreGauge> gauge_;
};

// Binds `threads` to the calling thread for the scope's life (the previous binding comes back
// afterwards); null binds none.
class ComputeThreadsScope {
public:
    explicit ComputeThreadsScope(ComputeThreads* threads);
    ~ComputeThreadsScope();
    ComputeThreadsScope(const ComputeThreadsScope&) = delete;
    ComputeThreadsScope& operator=(const ComputeThreadsScope&) = delete;

private:
    ComputeThreads* previous_;
};

// The compute threads bound to the calling thread, null for none.
ComputeThreads* bound_compute_threads();

}  // namespace tessalin::parallel
