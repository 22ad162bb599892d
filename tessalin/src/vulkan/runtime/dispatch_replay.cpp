/*
 * Builds and times a replay of captured compute dispatches on the stream that captured them.
 * create merges the captured bindings into per-buffer extents. It copies each written extent into
 * a new device buffer and rebinds the dispatches to those copies, so the runs leave the original
 * data untouched. time then chooses the device's timestamps or the host clock and reports a
 * per-run figure as nanoseconds. Both timing paths record through record. Both also wait on the
 * stream, so they must be called from the stream's thread with no other work expected to stay
 * pending.
 */
#include "vulkan/runtime/dispatch_replay.hpp"

#include <algorithm>
#include <chrono>
#include <tuple>

#include <fmt/format.h>

#include "vulkan/runtime/device.hpp"

namespace tessalin::vulkan {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes [begin, end) of one buffer that some captured bindings share.
struct Extent {
    VkBuffer buffer = VK_NULL_HANDLE;
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    // Becomes true when any merged binding was not read-only; only written extents get copies.
    bool written = false;
    std::size_t own = 0;  // the replay's buffer standing in for it, when written
};

// The captured bindings as extents: bindings that overlap join one extent, which is written when
// any of them writes.
std::vector<Extent> extents_of(const std::vector<CapturedDispatch>& dispatches) {
    std::vector<Extent> ranges;
    for (const CapturedDispatch& dispatch : dispatches)
        for (const Binding& binding : dispatch.bindings)
            ranges.push_back({binding.view.buffer, binding.view.offset, binding.view.offset + binding.view.size,
                              binding.access != Access::Read});
    // Sorting by buffer then start offset puts overlapping ranges next to each other, so one
    // forward pass can merge them.
    std::sort(ranges.begin(), ranges.end(), [](const Extent& a, const Extent& b) {
        return std::tie(a.buffer, a.begin) < std::tie(b.buffer, b.begin);
    });
    std::vector<Extent> extents;
    for (const Extent& range : ranges) {
        // Ranges that only touch do not merge: [0,64) and [64,128) stay apart, while [0,64) and
        // [32,128) become [0,128).
        if (!extents.empty() && extents.back().buffer == range.buffer && range.begin < extents.back().end) {
            extents.back().end = std::max(extents.back().end, range.end);
            extents.back().written = extents.back().written || range.written;
        } else {
            extents.push_back(range);
        }
    }
    return extents;
}

const Extent& extent_holding(const std::vector<Extent>& extents, const BufferView& view) {
    // The last extent of the view's buffer that starts at or before it holds it.
    auto after = std::upper_bound(extents.begin(), extents.end(), view, [](const BufferView& v, const Extent& e) {
        return std::tie(v.buffer, v.offset) < std::tie(e.buffer, e.begin);
    });
    // Every binding contributed a range to the extents, so an extent with begin at or before the
    // view's offset always exists and the decrement stays in range.
    return *(after - 1);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    // For an even count, the two middle values are averaged: {1,3,5,7} gives 4. Callers always
    // pass at least one value.
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

}  // namespace

Result<DispatchReplay> DispatchReplay::create(CommandStream& stream, std::vector<CapturedDispatch> dispatches) {
    std::vector<Extent> extents = extents_of(dispatches);
    std::vector<DeviceBuffer> buffers;
    for (Extent& extent : extents) {
        if (!extent.written) continue;
        const std::uint64_t bytes = extent.end - extent.begin;
        auto buffer = stream.device().allocate(bytes, MemoryKind::Device);
        if (!buffer) return std::unexpected(buffer.error());
        // The copies are only recorded here; one wait after all of them makes them complete before
        // any run.
        stream.copy({extent.buffer, extent.begin, bytes}, buffer->view().slice(0, bytes));
        // This records the position of the copy in buffers so that rebinding can find it.
        extent.own = buffers.size();
        buffers.push_back(std::move(*buffer));
    }
    // Every binding keeps its place in its extent: an extent starts at a binding's offset, so the
    // offsets stay multiples of the device's offset alignment.
    for (CapturedDispatch& dispatch : dispatches)
        for (Binding& binding : dispatch.bindings) {
            const Extent& extent = extent_holding(extents, binding.view);
            if (!extent.written) continue;
            const BufferView own = buffers[extent.own].view();
            // This keeps the binding's offset within its extent. An extent starting at 256 and a
            // binding at 320 map to 64 bytes into the copy.
            binding.view = {own.buffer, own.offset + (binding.view.offset - extent.begin), binding.view.size};
        }
    if (auto copied = stream.wait(); !copied) return std::unexpected(copied.error());
    return DispatchReplay(stream, std::move(dispatches), std::move(buffers));
}

std::uint64_t DispatchReplay::own_bytes() const {
    std::uint64_t bytes = 0;
    for (const DeviceBuffer& buffer : buffers_) bytes += buffer.size();
    return bytes;
}

// at() throws on a bad index; time checks the index itself first and returns an error instead.
void DispatchReplay::record(std::size_t index) {
    const CapturedDispatch& dispatch = dispatches_.at(index);
    stream_->dispatch(*dispatch.pipeline, dispatch.bindings, dispatch.push, dispatch.groups);
}

Result<ReplayTime> DispatchReplay::time(std::size_t index, std::uint32_t repeats, std::optional<TimingSource> source) {
    if (index >= dispatches_.size())
        return std::unexpected(VoxCpmError::other(
            fmt::format("no captured dispatch {} to time; the replay holds {}", index, dispatches_.size())));
    if (repeats == 0) return std::unexpected(VoxCpmError::other("a captured dispatch is timed over at least one run"));
    const bool timestamps = stream_->device().limits().timestamps;
    if (source == TimingSource::Timestamps && !timestamps)
        return std::unexpected(VoxCpmError::unsupported("the Vulkan device's queue has no timestamps"));
    // With no explicit source, timestamps are used whenever the device supports them; an explicit
    // HostClock always wins.
    const TimingSource used = timestamps && source != TimingSource::HostClock ? TimingSource::Timestamps
                                                                              : TimingSource::HostClock;
    auto nanoseconds = used == TimingSource::Timestamps ? time_by_timestamps(index, repeats)
                                                        : time_by_host_clock(index, repeats);
    if (!nanoseconds) return std::unexpected(nanoseconds.error());
    return ReplayTime{*nanoseconds, used};
}

Result<double> DispatchReplay::time_by_timestamps(std::size_t index, std::uint32_t repeats) {
    CommandStream& stream = *stream_;
    // Waiting first, then taking timings, discards timings from earlier work, so only this call's
    // runs are counted.
    if (auto waited = stream.wait(); !waited) return std::unexpected(waited.error());
    stream.take_timings();
    // The stream's timing flag is restored afterwards, even on failure, so callers keep their own
    // setting.
    const bool was_timing = stream.timing();
    stream.set_timing(true);
    // A batch times a bounded number of dispatches: the runs go in several when they are many.
    constexpr std::uint32_t kRunsPerBatch = 512;
    Result<void> ran;
    // This loop makes repeats + 1 recordings, the first being the untimed warm-up. With 1000
    // repeats, 1001 runs are recorded, a submit follows the 512th, and the final wait covers the
    // rest. A failed submit stops the loop.
    for (std::uint32_t run = 0; run <= repeats && ran; ++run) {
        record(index);
        if ((run + 1) % kRunsPerBatch == 0) ran = stream.submit();
    }
    if (ran) ran = stream.wait();
    stream.set_timing(was_timing);
    if (!ran) return std::unexpected(ran.error());
    std::vector<DispatchTiming> timings = stream.take_timings();
    // One timestamp per recorded run is expected; any other count is an error rather than a guess.
    if (timings.size() != repeats + 1)
        return std::unexpected(VoxCpmError::other(fmt::format(
            "the Vulkan device gave {} timestamps of the {} runs of {}", timings.size(), repeats + 1,
            dispatches_[index].pipeline->name())));
    std::vector<double> runs;
    // This starts at 1 to drop the warm-up run's timing.
    for (std::size_t i = 1; i < timings.size(); ++i) runs.push_back(timings[i].nanoseconds);
    return median(std::move(runs));
}

Result<double> DispatchReplay::time_by_host_clock(std::size_t index, std::uint32_t repeats) {
    CommandStream& stream = *stream_;
    // The warm-up run also flushes earlier recorded work, so the waits below start from an idle
    // stream.
    record(index);
    if (auto waited = stream.wait(); !waited) return std::unexpected(waited.error());
    std::vector<double> empty;
    // Five waits on an empty batch measure the fixed cost of a submission and wait; their median
    // is subtracted below.
    for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        if (auto waited = stream.wait_for_empty_batch(); !waited) return std::unexpected(waited.error());
        empty.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
    for (std::uint32_t run = 0; run < repeats; ++run) record(index);
    const auto start = Clock::now();
    if (auto waited = stream.wait(); !waited) return std::unexpected(waited.error());
    const double batch = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    // For example, a batch wait of 1,000,000 ns less a median empty wait of 50,000 ns over 100
    // repeats gives 9,500 ns. The clamp at zero keeps noise from giving a negative time.
    return std::max(0.0, batch - median(std::move(empty))) / repeats;
}

}  // namespace tessalin::vulkan
