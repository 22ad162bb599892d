#pragma once

// Loops on the tensor library's own intra-op threads, the ones its convolutions and products run
// on. A pass that alternates between library operations and loops of ours keeps one team of
// threads this way: a second team spinning beside the library's between their regions would take
// the cores the other one needs.

#include <cstdint>
#include <functional>

namespace tessalin {

// f(first, last) over consecutive pieces of [begin, end) that cover it once, each of at least
// `grain` indices but the last, on the library's threads (serially inside one of its regions).
// f must compute each index the same way whatever piece it falls in.
void library_parallel_for(std::int64_t begin, std::int64_t end, std::int64_t grain,
                          const std::function<void(std::int64_t, std::int64_t)>& f);

}  // namespace tessalin
