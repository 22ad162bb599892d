// What a dispatch and a submission cost by themselves on a Vulkan device, and a captured dispatch
// timed alone, each measured twice beside its floor from the same run, with the device, its driver
// and the core count:
// - submit and wait: an empty batch submitted and waited for, beside a hand-off to another host
//   thread and back (what a queue served by a thread of the driver takes at least);
// - a dispatch in a chain of the smallest dependent dispatches (barriers between), and recording
//   one on the host, beside the same hand-off (a dispatch on llvmpipe wakes its threads), and that
//   dispatch replayed alone by each clock (what the clock adds to a kernel timed alone);
// - a streaming dispatch (y += a x over 16 MiB) captured and replayed alone, by the device's
//   timestamps and by the host clock, beside its bytes at the rate the device copies a buffer.
// SONAREL_DEVICE chooses the device as for the server (unset: the best Vulkan device, a software
// one included). On llvmpipe the figures say how the path runs there, nothing of a GPU.
// Usage: dispatch_cost_bench [chain length, default 1000]

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vulkan/bench_shaders.hpp"
#include "vulkan/runtime/command_stream.hpp"
#include "vulkan/runtime/device.hpp"
#include "vulkan/runtime/dispatch_replay.hpp"
#include "vulkan/support/bench_checks.hpp"
#include "vulkan/support/bench_device.hpp"
#include "vulkan/support/dispatch_costs.hpp"

using namespace tessalin;
using namespace tessalin::vulkan;
using vulkan::bench::check;

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// A hand-off to another thread and back, through a mutex and a condition variable: the median of
// a few means over 2000 round trips.
double thread_round_trip_ns() {
    std::mutex mutex;
    std::condition_variable changed;
    int turn = 0;  // even: the other thread's, odd: ours; -1: stop
    std::thread other([&] {
        std::unique_lock lock(mutex);
        while (true) {
            changed.wait(lock, [&] { return turn % 2 == 1 || turn < 0; });
            if (turn < 0) return;
            ++turn;
            changed.notify_all();
        }
    });
    std::vector<double> samples;
    for (int sample = 0; sample < 5; ++sample) {
        constexpr int kTrips = 2000;
        const auto start = Clock::now();
        for (int trip = 0; trip < kTrips; ++trip) {
            std::unique_lock lock(mutex);
            ++turn;
            changed.notify_all();
            changed.wait(lock, [&] { return turn % 2 == 0; });
        }
        samples.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kTrips);
    }
    {
        std::lock_guard lock(mutex);
        turn = -1;
    }
    changed.notify_all();
    other.join();
    return median(std::move(samples));
}

// Bytes read plus written per second by a copy of a large buffer: the best of a few.
double copy_rate(CommandStream& stream) {
    Device& device = stream.device();
    const std::uint64_t bytes = std::min<std::uint64_t>(64u << 20, device.limits().max_memory_allocation_size);
    DeviceBuffer a = check(device.allocate(bytes, MemoryKind::Device), "allocating");
    DeviceBuffer b = check(device.allocate(bytes, MemoryKind::Device), "allocating");
    stream.fill(a.view(), 0x3f800000u);
    check(stream.wait(), "filling");
    double best = 1e30;
    for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        stream.copy(a.view(), b.view());
        check(stream.wait(), "copying");
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return 2.0 * static_cast<double>(bytes) / best;
}

struct ScaledAddPush {
    std::uint32_t count;
    float alpha;
};

}  // namespace

int main(int argc, char** argv) {
    const std::uint32_t chain_length = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 1000;
    if (chain_length == 0) {
        std::fprintf(stderr, "dispatch_cost_bench: the chain length is a positive count\n");
        return 2;
    }
    std::shared_ptr<Device> device = check(vulkan::bench::open_bench_device(), "opening the Vulkan device");
    std::unique_ptr<CommandStream> stream = check(CommandStream::create(device), "making the command stream");
    std::printf("dispatch_cost_bench | %s | timestamps %s\n",
                vulkan::bench::device_and_cores_line(device->info()).c_str(),
                device->limits().timestamps ? "on the compute queue" : "none (host clock)");

    const auto source_text = [](TimingSource source) {
        return source == TimingSource::Timestamps ? "timestamps" : "host clock";
    };
    for (int run = 1; run <= 2; ++run) {
        const double hand_off = thread_round_trip_ns();
        const auto costs = check(vulkan::bench::measure_dispatch_costs(*stream, chain_length), "measuring");
        std::printf("run %d | submit and wait (an empty batch) %.1f us | floor: a hand-off to another thread and back "
                    "%.1f us | %.1fx floor\n",
                    run, costs.submit_and_wait_ns / 1e3, hand_off / 1e3, costs.submit_and_wait_ns / hand_off);
        std::printf("run %d | a dispatch in a chain of %u (a barrier between each two) %.1f us, recording it %.2f us | "
                    "floor: a hand-off to another thread and back %.1f us | %.1fx floor\n",
                    run, costs.chain_length, costs.chained_dispatch_ns / 1e3, costs.recording_ns / 1e3,
                    hand_off / 1e3, costs.chained_dispatch_ns / hand_off);
        std::printf("run %d | the same dispatch replayed alone:", run);
        if (costs.alone_by_timestamps_ns) std::printf(" %.1f us (timestamps)", *costs.alone_by_timestamps_ns / 1e3);
        std::printf(" %.1f us (host clock) | what each clock adds to a kernel timed alone\n",
                    costs.alone_by_host_clock_ns / 1e3);
    }

    // A dispatch that streams memory, captured while it runs, then replayed alone.
    const DeviceLimits& limits = device->limits();
    const std::uint32_t groups = std::min<std::uint32_t>(limits.max_workgroup_count[0], 65536);
    const std::uint32_t count = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{64} * groups, std::min<std::uint64_t>(16u << 20, limits.max_storage_buffer_range) / 4));
    const std::uint64_t bytes = std::uint64_t{count} * 4;
    DeviceBuffer x = check(device->allocate(bytes, MemoryKind::Device), "allocating");
    DeviceBuffer y = check(device->allocate(bytes, MemoryKind::Device), "allocating");
    stream->fill(x.view(), 0x3f800000u);
    stream->fill(y.view(), 0);
    const Pipeline* pipeline =
        check(device->pipeline(bench_shaders::scaled_add, {2, sizeof(ScaledAddPush)}), "making the pipeline");
    stream->start_capture();
    stream->dispatch(*pipeline, {{x.view(), Access::Read}, {y.view(), Access::ReadWrite}},
                     ScaledAddPush{count, 0.5f}, {(count + 63) / 64, 1, 1});
    DispatchReplay replay = check(DispatchReplay::create(*stream, stream->take_capture()), "capturing");
    // x read, y read and written.
    const double moved = 3.0 * static_cast<double>(bytes);
    for (int run = 1; run <= 2; ++run) {
        const double rate = copy_rate(*stream);
        const double floor_ns = moved / rate * 1e9;
        std::printf("run %d | y += a x over %.1f MiB, replayed alone:", run, static_cast<double>(bytes) / (1 << 20));
        for (const TimingSource source : {TimingSource::Timestamps, TimingSource::HostClock}) {
            if (source == TimingSource::Timestamps && !limits.timestamps) continue;
            const ReplayTime timed = check(replay.time(0, 20, source), "timing the replay");
            std::printf(" %.3f ms (%s, %.1fx floor)", timed.nanoseconds / 1e6, source_text(timed.source),
                        timed.nanoseconds / floor_ns);
        }
        std::printf(" | floor %.3f ms (%.1f MB read and written at the copy rate, %.1f GB/s)\n", floor_ns / 1e6,
                    moved / 1e6, rate / 1e9);
    }
    return 0;
}
