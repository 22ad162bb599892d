#include "tensor/library_parallel_for.hpp"

#include <ATen/Parallel.h>

namespace tessalin {

// at::parallel_for is a header template whose region is an OpenMP pragma: this file is the one
// place that compiles it with the OpenMP flags (see CMakeLists.txt).
void library_parallel_for(std::int64_t begin, std::int64_t end, std::int64_t grain,
                          const std::function<void(std::int64_t, std::int64_t)>& f) {
    at::parallel_for(begin, end, grain, f);
}

}  // namespace tessalin
