/*
 * Connects parallel loops to the calling thread's bound ComputeThreads, and runs them serially
 * when none are bound.
 */
#include "parallel/parallel_loop.hpp"

#include "parallel/compute_threads.hpp"

namespace tessalin::parallel {

std::size_t available_threads() {
    ComputeThreads* threads = bound_compute_threads();
    // Inside a chunk, a nested loop gets one thread, so it runs serially instead of handing work
    // to the pool that is running it.
    if (threads == nullptr || WorkerPool::inside_chunk()) return 1;
    return threads->team_size();
}

void run_chunks(std::int64_t chunks, std::size_t threads, ChunkTask task) {
    ComputeThreads* bound = bound_compute_threads();
    if (bound == nullptr) {
        for (std::int64_t chunk = 0; chunk < chunks; ++chunk) task(chunk);
        return;
    }
    bound->pool().run(chunks, threads, task);
}

}  // namespace tessalin::parallel
