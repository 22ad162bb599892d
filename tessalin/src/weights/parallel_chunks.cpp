/*
 * Splits an index range into fixed-size chunks and runs them on oneTBB's pool. The fallible
 * variant is built on the plain one, so both share the same chunk arithmetic; it keeps the first
 * error, and any chunk that starts after that error returns without doing its work.
 */
#include "weights/parallel_chunks.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "error/guard.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

namespace tessalin {

void for_each_chunk(std::size_t count, std::size_t chunk, const ChunkWork& work) {
    if (count == 0 || chunk == 0) return;
    // Ceiling division: count 10 and chunk 4 give 3 chunks, [0,4), [4,8) and [8,10); the min in
    // run shortens the last one.
    const std::size_t chunks = (count + chunk - 1) / chunk;
    auto run = [&](std::size_t c) { work(c, c * chunk, std::min(count, c * chunk + chunk)); };
    if (chunks == 1) {
        run(0);
        return;
    }
    // A grain size of 1 lets oneTBB hand out single chunks.
    oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, chunks, 1),
                              [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                                  for (std::size_t c = r.begin(); c != r.end(); ++c) run(c);
                              });
}

Result<void> for_each_chunk_or_fail(std::size_t count, std::size_t chunk, const FallibleChunkWork& work) {
    std::atomic<bool> failed{false};
    std::mutex first_failure_lock;
    std::optional<VoxCpmError> first_failure;
    for_each_chunk(count, chunk, [&](std::size_t index, std::size_t begin, std::size_t end) {
        // Chunks that are already running when a failure happens still finish.
        if (failed.load(std::memory_order_relaxed)) return;
        auto done = guard_library_call("a chunk of the weights", [&] { return work(index, begin, end); });
        if (done) return;
        const std::lock_guard<std::mutex> hold(first_failure_lock);
        if (!first_failure) first_failure.emplace(std::move(done).error());
        failed.store(true, std::memory_order_relaxed);
    });
    if (first_failure) return std::unexpected(std::move(*first_failure));
    return {};
}

}  // namespace tessalin
