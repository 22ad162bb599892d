#pragma once

// Data-parallel loops over the compute threads bound to the calling thread (compute_threads.hpp),
// run serially where none are bound or inside a chunk of another loop.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "parallel/chunk_task.hpp"

namespace tessalin::parallel {

// How many threads a region opened here now may use: the bound threads' current team size, 1
// with none bound or inside a chunk.
std::size_t available_threads();

// Runs task(chunk) once for every chunk in [0, chunks) on at most `threads` of the bound threads
// (see WorkerPool::run), serially on the calling thread where none are bound.
void run_chunks(std::int64_t chunks, std::size_t threads, ChunkTask task);

// The chunks a loop is cut into per thread: more than one, so that the threads that are running
// share the work of one the scheduler has put aside.
inline constexpr std::int64_t kChunksPerThread = 4;

// f(first, last) over consecutive pieces of [begin, end) that cover it once, each of at least
// `grain` indices but the last, on the available threads. f must compute each index the same way
// whatever piece it falls in: the pieces depend on how many threads are free.
template <typename F>
void parallel_for(std::int64_t begin, std::int64_t end, std::int64_t grain, F&& f) {
    const std::int64_t n = end - begin;
    if (n <= 0) return;
    grain = std::max<std::int64_t>(1, grain);
    const std::size_t threads = n > grain ? available_threads() : 1;
    if (threads <= 1) {
        f(begin, end);
        return;
    }
    const std::int64_t most = static_cast<std::int64_t>(threads) * kChunksPerThread;
    const std::int64_t size = std::max(grain, (n + most - 1) / most);
    const auto piece = [&](std::int64_t chunk) {
        const std::int64_t first = begin + chunk * size;
        f(first, std::min(end, first + size));
    };
    run_chunks((n + size - 1) / size, threads, piece);
}

}  // namespace tessalin::parallel
