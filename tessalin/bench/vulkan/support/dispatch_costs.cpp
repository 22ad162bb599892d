/*
 * Measures the fixed costs of submission and dispatch on a stream's device, using a chain of
 * one-element scaled-add dispatches over two 4-byte buffers. The chain is first recorded under
 * capture to build a replay of a single dispatch. The host then times empty batches and
 * recorded-and-waited chains, taking the median of each. Last, the replay times that single
 * dispatch by each clock the device offers.
 */
#include "vulkan/support/dispatch_costs.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "vulkan/bench_shaders.hpp"
#include "vulkan/runtime/device.hpp"

namespace tessalin::vulkan::bench {

namespace {

using Clock = std::chrono::steady_clock;

// An odd count, so the median is a real sample: with 5 timings it is sorted index 2.
constexpr int kSamples = 5;

double nanoseconds_since(Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// Takes its values by copy, so sorting leaves the caller's samples alone; with an even count it
// would return the upper middle one.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct ScaledAddPush {
    std::uint32_t count;
    float alpha;
};

}  // namespace

Result<DispatchCosts> measure_dispatch_costs(CommandStream& stream, std::uint32_t chain_length) {
    Device& device = stream.device();
    auto pipeline = device.pipeline(bench_shaders::scaled_add, {2, sizeof(ScaledAddPush)});
    if (!pipeline) return std::unexpected(pipeline.error());
    auto x = device.allocate(4, MemoryKind::Device);
    if (!x) return std::unexpected(x.error());
    auto y = device.allocate(4, MemoryKind::Device);
    if (!y) return std::unexpected(y.error());
    stream.fill(x->view(), 0);
    stream.fill(y->view(), 0);
    const auto record_chain = [&] {
        for (std::uint32_t i = 0; i < chain_length; ++i)
            stream.dispatch(**pipeline, {{x->view(), Access::Read}, {y->view(), Access::ReadWrite}},
                            ScaledAddPush{1, 1.0f}, {1, 1, 1});
    };
    // A first chain makes the pipeline's first use and the descriptor set; it is not timed.
    stream.start_capture();
    record_chain();
    std::vector<CapturedDispatch> chain = stream.take_capture();
    // Only the first captured dispatch is kept, so the replay holds a single dispatch.
    chain.resize(1);
    auto replay = DispatchReplay::create(stream, std::move(chain));
    if (!replay) return std::unexpected(replay.error());

    DispatchCosts costs;
    costs.chain_length = chain_length;
    std::vector<double> empty, chained, recording;
    for (int sample = 0; sample < kSamples; ++sample) {
        const auto submitted = Clock::now();
        // Nothing has been recorded since take_capture, so this times a submission of an empty
        // batch and the wait for it.
        if (auto waited = stream.wait_for_empty_batch(); !waited) return std::unexpected(waited.error());
        empty.push_back(nanoseconds_since(submitted));
    }
    costs.submit_and_wait_ns = median(empty);
    for (int sample = 0; sample < kSamples; ++sample) {
        const auto recorded = Clock::now();
        record_chain();
        // Host recording time per dispatch: 2 ms for a chain of 1000 gives 2000 ns.
        recording.push_back(nanoseconds_since(recorded) / chain_length);
        const auto submitted = Clock::now();
        if (auto waited = stream.wait(); !waited) return std::unexpected(waited.error());
        // The empty-batch cost is subtracted so only the dispatches remain, with a floor of zero
        // when noise makes a chain look faster than an empty batch. For example, 5,000,000 ns
        // waited less 50,000 ns, over 1000, gives 4950 ns.
        chained.push_back(std::max(0.0, nanoseconds_since(submitted) - costs.submit_and_wait_ns) / chain_length);
    }
    costs.chained_dispatch_ns = median(chained);
    costs.recording_ns = median(recording);
    // Timestamps are tried only where the device reports them, otherwise alone_by_timestamps_ns
    // stays empty; the host-clock figure is always taken.
    if (device.limits().timestamps) {
        auto alone = replay->time(0, chain_length, TimingSource::Timestamps);
        if (!alone) return std::unexpected(alone.error());
        costs.alone_by_timestamps_ns = alone->nanoseconds;
    }
    auto alone = replay->time(0, chain_length, TimingSource::HostClock);
    if (!alone) return std::unexpected(alone.error());
    costs.alone_by_host_clock_ns = alone->nanoseconds;
    return costs;
}

}  // namespace tessalin::vulkan::bench
