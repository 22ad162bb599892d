#pragma once

// What a dispatch and a submission cost by themselves on a device, measured on a stream of the
// caller's (the benchmarks print them beside the work they measure): the host's wait for an empty
// batch, and one dispatch of a chain of the smallest dependent dispatches (one value read and
// written, a barrier between each two), also as the host's cost of recording it and as that
// dispatch replayed alone by each clock the device has. The latter is what a clock adds to the
// time of any kernel timed alone: on llvmpipe a timestamp waits for the device's threads, some
// hundreds of microseconds on a busy machine.

#include <cstdint>
#include <optional>

#include "error/voxcpm_error.hpp"
#include "vulkan/runtime/command_stream.hpp"
#include "vulkan/runtime/dispatch_replay.hpp"

namespace tessalin::vulkan::bench {

struct DispatchCosts {
    double submit_and_wait_ns = 0.0;  // an empty batch submitted and waited for (the median of a few)
    // One dispatch of the chain: the host's wait for the whole chain, less that of an empty batch,
    // over its length (the median of a few chains).
    double chained_dispatch_ns = 0.0;
    double recording_ns = 0.0;  // of one dispatch of the chain, on the host
    // One dispatch of the chain replayed by itself (none: the queue has no timestamps).
    std::optional<double> alone_by_timestamps_ns;
    double alone_by_host_clock_ns = 0.0;
    std::uint32_t chain_length = 0;

    double alone_ns(TimingSource source) const {
        return source == TimingSource::Timestamps ? alone_by_timestamps_ns.value_or(0.0) : alone_by_host_clock_ns;
    }
};

// The costs on `stream`'s device, with chains of `chain_length` dispatches (they count in its
// counters).
Result<DispatchCosts> measure_dispatch_costs(CommandStream& stream, std::uint32_t chain_length = 1000);

}  // namespace tessalin::vulkan::bench
