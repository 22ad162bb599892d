#pragma once

// The CPU set-up of one call into the model (or of one stage of it, such as the audio decoding
// at the end of a generation): its compute threads bound to the calling thread for the scope (see
// parallel/compute_threads.hpp), and the tensor library's own thread pool sized to the processors
// that are free as the scope starts. That pool keeps its size for the scope: the OpenMP runtime
// rebuilds its team whenever the size changes, which costs milliseconds, so it is not resized per
// operation.

#include "parallel/compute_threads.hpp"

namespace tessalin {

class CpuComputeScope {
public:
    // Null binds nothing and leaves the tensor library's pool as it is.
    explicit CpuComputeScope(parallel::ComputeThreads* threads);
    CpuComputeScope(const CpuComputeScope&) = delete;
    CpuComputeScope& operator=(const CpuComputeScope&) = delete;

private:
    parallel::ComputeThreadsScope binding_;
};

}  // namespace tessalin
