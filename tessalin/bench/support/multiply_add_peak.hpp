#pragma once

// The f32 multiply-add peak of this machine on one kernel instruction-set level: independent
// multiply-adds of the level's widest vectors (AVX-512, AVX2 with FMA; SSE2 multiplies and adds
// for the portable level, the most its baseline code can do) on every compute thread at once. A
// compute-bound product cannot beat FLOPs / this rate, so it is the floor the benchmarks compare
// with where the weights' bytes do not bound a product. It is measured apart from any product the
// model runs, so that no change to those moves the floor.

#include <cstddef>

#include "kernels/kernel_isa.hpp"

namespace tessalin::bench {

// Floating-point operations per second (a multiply-add counts two) on `threads` compute threads
// (the ones bound to the calling thread), the best of 20 runs of a few milliseconds, so that a
// run another process shares the cores with does not set it. `isa` must be supported.
double multiply_add_peak(kernels::KernelIsa isa, std::size_t threads);

// multiply_add_peak on the best level (under the cap) and one compute thread per usable core,
// started for the measurement.
double multiply_add_peak();

}  // namespace tessalin::bench
