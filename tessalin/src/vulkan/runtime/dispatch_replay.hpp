#pragma once

// Captured dispatches run alone, for the benchmarks: each kernel of a stretch of real work (a
// generated patch) timed by itself, with its own pipeline, bindings, push constants and groups,
// on the device it ran on. A stream captures them while it runs them (CommandStream::
// start_capture / take_capture); a replay runs them again on that stream, one at a time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "error/voxcpm_error.hpp"
#include "vulkan/runtime/command_stream.hpp"
#include "vulkan/runtime/memory.hpp"

namespace tessalin::vulkan {

enum class TimingSource {
    Timestamps,  // the device's timestamps around each run
    HostClock,   // the host's wait for a batch of runs, less its wait for an empty batch
};

struct ReplayTime {
    double nanoseconds = 0.0;  // per run
    TimingSource source = TimingSource::Timestamps;
};

class DispatchReplay {
public:
    // The dispatches `stream` captured, to be run on it (on its thread). The ranges they write, and
    // every captured binding that overlaps one, get buffers of the replay's own, copied from the
    // originals after the work recorded so far: the runs never disturb the work they came from,
    // nor need those buffers any more. The ranges they only read (the weights) are read in place
    // and must live as long as the replay; the replay lives no longer than its stream.
    static Result<DispatchReplay> create(CommandStream& stream, std::vector<CapturedDispatch> dispatches);

    std::size_t size() const { return dispatches_.size(); }
    // Dispatch `index` as it runs: its bindings on the replay's own buffers where it writes.
    const CapturedDispatch& dispatch(std::size_t index) const { return dispatches_.at(index); }
    // The bytes of the replay's own buffers.
    std::uint64_t own_bytes() const;

    // Records dispatch `index` once into the stream.
    void record(std::size_t index);

    // Dispatch `index` run once untimed, then `repeats` times one after another, as in a chain (a
    // barrier between two runs where one writes what the other reads or writes): the time of one
    // run. From the device's timestamps (the median run) where its queue has them and `source`
    // does not ask for the host clock; else the host's wait for one batch of the runs, less its
    // wait for an empty batch (the median of a few), over `repeats`. The runs count in the
    // stream's counters like any other work; timings the stream had not handed out are dropped.
    Result<ReplayTime> time(std::size_t index, std::uint32_t repeats, std::optional<TimingSource> source = std::nullopt);

private:
    DispatchReplay(CommandStream& stream, std::vector<CapturedDispatch> dispatches, std::vector<DeviceBuffer> buffers)
        : stream_(&stream), dispatches_(std::move(dispatches)), buffers_(std::move(buffers)) {}
    Result<double> time_by_timestamps(std::size_t index, std::uint32_t repeats);
    Result<double> time_by_host_clock(std::size_t index, std::uint32_t repeats);

    CommandStream* stream_;
    std::vector<CapturedDispatch> dispatches_;
    std::vector<DeviceBuffer> buffers_;
};

}  // namespace tessalin::vulkan
