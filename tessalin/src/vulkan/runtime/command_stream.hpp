#pragma once

// The recording and submission of device work. Everything the model does on the device goes
// through one stream, on the synthesis thread: dispatches, copies and small updates are recorded
// into a batch; submit() hands the batch to the queue without waiting; wait() waits for all that
// was submitted. The stream puts in the barriers the recorded work needs: each dispatch names its
// bindings with their access, and a dispatch that reads or writes what an earlier one of the batch
// wrote, or writes what an earlier one read, comes after a barrier (copies likewise).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/voxcpm_error.hpp"
#include "vulkan/runtime/device.hpp"
#include "vulkan/runtime/memory.hpp"
#include "vulkan/runtime/pipeline.hpp"

namespace tessalin::vulkan {

struct TrackedAccess;

enum class Access { Read, Write, ReadWrite };

struct Binding {
    BufferView view;
    Access access = Access::Read;
};

struct Groups {
    std::uint32_t x = 1;
    std::uint32_t y = 1;
    std::uint32_t z = 1;
};

// What a stream did since it was made (or since reset_counters): what a patch costs on a GPU.
struct StreamCounters {
    std::uint64_t dispatches = 0;
    std::uint64_t barriers = 0;
    std::uint64_t submissions = 0;
    std::uint64_t waits = 0;             // times the host blocked on the device
    std::uint64_t bytes_uploaded = 0;    // staging copies and in-batch updates
    std::uint64_t bytes_read_back = 0;
    std::uint64_t weight_bytes_read = 0;  // as the kernels count them
    std::uint64_t flops = 0;              // as the kernels count them: two per multiply-add
};

// One timed dispatch (benchmarks): its pipeline's name and its time on the device.
struct DispatchTiming {
    std::string_view name;
    double nanoseconds = 0.0;
};

// One dispatch as the stream recorded it (benchmarks: captured, then run alone; see
// dispatch_replay.hpp). The pipeline lives as long as its device.
struct CapturedDispatch {
    const Pipeline* pipeline = nullptr;
    std::vector<Binding> bindings;
    std::vector<std::byte> push;
    Groups groups;
};

class CommandStream {
public:
    static Result<std::unique_ptr<CommandStream>> create(std::shared_ptr<Device> device);
    // Waits for the stream's submitted work before its resources go.
    ~CommandStream();
    CommandStream(const CommandStream&) = delete;
    CommandStream& operator=(const CommandStream&) = delete;

    Device& device() const { return *device_; }

    // Recording. A failure here (a descriptor pool, a command buffer, a binding larger than the
    // device's binding range or off its offset alignment, bindings or push constants that do not
    // match the pipeline's shape) is kept and returned by the next submit() or wait(); what is
    // recorded after it is dropped.
    void dispatch(const Pipeline& pipeline, std::span<const Binding> bindings, std::span<const std::byte> push,
                  Groups groups);
    template <class Push>
    void dispatch(const Pipeline& pipeline, std::initializer_list<Binding> bindings, const Push& push, Groups groups) {
        dispatch(pipeline, std::span<const Binding>(bindings.begin(), bindings.size()),
                 std::as_bytes(std::span<const Push, 1>(&push, 1)), groups);
    }
    // Host data into `dst`, carried in the batch itself: at most 65536 bytes, a multiple of 4.
    void update(BufferView dst, std::span<const std::byte> bytes);
    // `dst` filled with copies of `word` (size a multiple of 4).
    void fill(BufferView dst, std::uint32_t word = 0);
    // `src` into the start of `dst` (at least as large).
    void copy(BufferView src, BufferView dst);
    // Copies `src` into `dst` of a Readback buffer, readable by the host after the next wait()
    // (the batch ends with the barrier that makes the copy visible to the host).
    void read_back(BufferView src, BufferView dst);
    // A launcher's own failure to record (a pipeline it could not make), kept as above.
    void fail(VoxCpmError error);
    // The weight bytes a kernel reads, the arithmetic it does (see vulkan/kernels/work_counts.hpp),
    // and the staging bytes a bulk upload copies, for the counters.
    void count_weight_bytes(std::uint64_t bytes) { counters_.weight_bytes_read += bytes; }
    void count_flops(std::uint64_t flops) { counters_.flops += flops; }
    void count_uploaded_bytes(std::uint64_t bytes) { counters_.bytes_uploaded += bytes; }

    // Hands the recorded batch to the queue; returns at once. The kept failure, if any (the batch
    // it spoilt is dropped, not submitted). Nothing recorded: nothing is submitted.
    Result<void> submit();
    // Submits what is recorded and blocks until every submitted batch is done.
    Result<void> wait();
    // The number of the last batch submitted (they count from 1; 0 before the first), and a wait
    // for that batch and the ones before it only (the staging buffer's halves).
    std::uint64_t last_submission() const;
    Result<void> wait_for(std::uint64_t submission);

    const StreamCounters& counters() const { return counters_; }
    void reset_counters() { counters_ = {}; }

    // Benchmarks: with timing on (and a queue with timestamps), each dispatch is timed; the times
    // of the batches finished by the last wait(), in recording order.
    void set_timing(bool on);
    bool timing() const;
    std::vector<DispatchTiming> take_timings();

    // Benchmarks: from start_capture() on, every dispatch recorded is also kept as it was recorded
    // (it still runs); take_capture() ends the capture and hands over what it kept, in recording
    // order.
    void start_capture();
    std::vector<CapturedDispatch> take_capture();

    // Benchmarks: submits a batch without commands and waits for it, after what is recorded: the
    // cost of a submission and a host wait by themselves. Counted as both.
    Result<void> wait_for_empty_batch();

private:
    explicit CommandStream(std::shared_ptr<Device> device);
    struct State;  // the batches, the hazards, the kept failure (command_stream.cpp)
    bool recording();
    void order(std::span<const TrackedAccess> accesses);

    std::shared_ptr<Device> device_;
    std::unique_ptr<State> state_;
    StreamCounters counters_;
};

}  // namespace tessalin::vulkan
