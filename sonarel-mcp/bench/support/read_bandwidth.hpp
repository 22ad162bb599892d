#pragma once

// The memory read bandwidth of this machine, measured without the tensor library: the floor a
// memory-bound pass over the weights is compared with.

namespace sonarel::mcp::bench {

// Bytes per second for summing a 1 GiB buffer with one thread per core: the best of eight
// passes after an untimed first pass (first touch of fresh memory is slow). The buffer is
// freed before returning.
double read_bandwidth();

}  // namespace sonarel::mcp::bench
