#pragma once

#include <cstddef>
#include <functional>

namespace tessalin {

// Work on one chunk: its index and its element range [begin, end).
using ChunkWork = std::function<void(std::size_t index, std::size_t begin, std::size_t end)>;

// Cuts [0, count) into consecutive chunks of `chunk` elements (the last one shorter) and
// runs `work` once per chunk on oneTBB's pool (the load's threads; the model's own loops run on
// the compute threads of `parallel`), at least one chunk per task; returns when every chunk is
// done. A single chunk runs on the calling thread.
// `work` must only write what belongs to its own chunk.
void for_each_chunk(std::size_t count, std::size_t chunk, const ChunkWork& work);

}  // namespace tessalin
