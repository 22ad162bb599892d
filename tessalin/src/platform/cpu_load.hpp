#pragma once

#include <optional>

namespace tessalin::platform {

// The processor time counters that tell how busy the machine is: the time the processors this
// process may run on have spent running anything at all, and this process's own share of it.
// Both only ever grow; differences between two readings are what count.
struct CpuTimeReading {
    double busy_seconds = 0.0;     // summed over the processors of the affinity mask
    double process_seconds = 0.0;  // every thread of this process
};

// One reading of both counters; none where the system offers no per-processor counters or they
// cannot be read.
std::optional<CpuTimeReading> read_cpu_times();

}  // namespace tessalin::platform
