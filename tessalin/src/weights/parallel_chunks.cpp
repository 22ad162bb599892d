#include "weights/parallel_chunks.hpp"

#include <algorithm>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

namespace tessalin {

void for_each_chunk(std::size_t count, std::size_t chunk, const ChunkWork& work) {
    if (count == 0 || chunk == 0) return;
    const std::size_t chunks = (count + chunk - 1) / chunk;
    auto run = [&](std::size_t c) { work(c, c * chunk, std::min(count, c * chunk + chunk)); };
    if (chunks == 1) {
        run(0);
        return;
    }
    oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, chunks, 1),
                              [&](const oneapi::tbb::blocked_range<std::size_t>& r) {
                                  for (std::size_t c = r.begin(); c != r.end(); ++c) run(c);
                              });
}

}  // namespace tessalin
