#pragma once

#include <cstddef>
#include <functional>

#include "error/voxcpm_error.hpp"

namespace tessalin {

// Work on one chunk: its index and its element range [begin, end).
using ChunkWork = std::function<void(std::size_t index, std::size_t begin, std::size_t end)>;

// Cuts [0, count) into consecutive chunks of `chunk` elements (the last one shorter) and
// runs `work` once per chunk on oneTBB's pool (the load's threads; the model's own loops run on
// the compute threads of `parallel`), at least one chunk per task; returns when every chunk is
// done. A single chunk runs on the calling thread.
// `work` must only write what belongs to its own chunk.
void for_each_chunk(std::size_t count, std::size_t chunk, const ChunkWork& work);

// Work on one chunk that can fail (a read of a file that shrank, say).
using FallibleChunkWork = std::function<Result<void>(std::size_t index, std::size_t begin, std::size_t end)>;

// As for_each_chunk, for work that can fail: the first failure is the result, and the chunks
// that have not started by then are skipped (the output is then incomplete). An exception
// thrown by `work` stays inside its chunk and becomes its error, so none crosses the pool.
Result<void> for_each_chunk_or_fail(std::size_t count, std::size_t chunk, const FallibleChunkWork& work);

}  // namespace tessalin
