#pragma once

namespace tessalin {

// Sets the process up for running the model on the CPU, once (later calls do nothing): the
// tensor library's threads and the memory allocator's policy. The model loader calls it; it
// asks nothing of the user's environment.
void configure_cpu_runtime();

// The thread settings: one pool of compute threads, one per usable core, and a single-threaded
// BLAS (OpenBLAS keeps its own pool otherwise).
void configure_compute_threads();

}  // namespace tessalin
