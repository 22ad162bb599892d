/*
 * Records compute dispatches, in-batch updates, fills and copies into the open batch of
 * CommandBatches, which recording() begins when the first command after a submit arrives. Each
 * recording call first checks its arguments against the device limits, then passes its buffer
 * accesses to order(), where HazardTracker decides whether a barrier must come before the command.
 * The first failure is kept in State, and every later recording call returns early. submit() then
 * drops the spoilt batch and returns that failure once; otherwise it closes the batch, with a
 * host-read barrier if read-backs were recorded, and queues it. wait() and wait_for() block on
 * submission numbers kept by CommandBatches.
 */
#include "vulkan/runtime/command_stream.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "vulkan/runtime/command_batches.hpp"
#include "vulkan/runtime/descriptor_cache.hpp"
#include "vulkan/runtime/device_functions.hpp"
#include "vulkan/runtime/hazard_tracker.hpp"

namespace tessalin::vulkan {

namespace {

// vkCmdUpdateBuffer takes at most 65536 bytes, with size and offset multiples of 4; update()
// checks all three before recording.
constexpr std::uint64_t kMaxUpdateBytes = 65536;

// The flags are OR-ed together: both true gives COMPUTE_SHADER|TRANSFER, the destination stage
// mask of every barrier order() records.
VkPipelineStageFlags stages(bool compute, bool transfer) {
    return (compute ? VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT : 0) | (transfer ? VK_PIPELINE_STAGE_TRANSFER_BIT : 0);
}

}  // namespace

// commands is non-null exactly while a batch is open; error holds the first failure until submit()
// hands it back.
struct CommandStream::State {
    explicit State(Device& device) : batches(device) {}

    CommandBatches batches;
    HazardTracker hazards;
    VkCommandBuffer commands = VK_NULL_HANDLE;  // of the batch being recorded
    bool host_reads = false;                   // the batch holds read-backs
    // Only a request: recording() begins a timed batch only if the device also reports timestamps.
    bool timing = false;
    bool capturing = false;
    std::vector<CapturedDispatch> captured;
    std::optional<VoxCpmError> error;
};

CommandStream::CommandStream(std::shared_ptr<Device> device) : device_(std::move(device)) {}

Result<std::unique_ptr<CommandStream>> CommandStream::create(std::shared_ptr<Device> device) {
    std::unique_ptr<CommandStream> stream(new CommandStream(std::move(device)));
    // State is made after the constructor because it takes the Device that device_ holds; if
    // batches.init fails, the half-made stream is dropped on return.
    stream->state_ = std::make_unique<State>(*stream->device_);
    if (auto made = stream->state_->batches.init(); !made) return std::unexpected(made.error());
    return stream;
}

CommandStream::~CommandStream() = default;

void CommandStream::fail(VoxCpmError error) {
    // Only the first failure is kept; later ones are dropped, so submit() reports the cause rather
    // than its effects.
    if (!state_->error) state_->error = std::move(error);
}

// The batch being recorded, begun if there is none; false after a failure.
bool CommandStream::recording() {
    State& s = *state_;
    if (s.error) return false;
    if (s.commands != VK_NULL_HANDLE) return true;
    bool blocked = false;
    // begin sets blocked when it had to wait before handing out a command buffer; that wait is
    // counted with the others.
    auto commands = s.batches.begin(s.timing && device_->limits().timestamps, blocked);
    if (blocked) ++counters_.waits;
    if (!commands) {
        fail(commands.error());
        return false;
    }
    // Kept until submit() clears it, so every later command goes into this same buffer.
    s.commands = *commands;
    return true;
}

void CommandStream::order(std::span<const TrackedAccess> accesses) {
    // record returns nothing when no earlier access in the batch conflicts, and no barrier is
    // recorded.
    auto barrier = state_->hazards.record(accesses);
    if (!barrier) return;
    VkMemoryBarrier memory{};
    memory.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    // The source masks cover only the stages that wrote; the destination covers every shader and
    // transfer access. For example, a copy reading X after a dispatch wrote X gives SHADER_WRITE
    // from the compute stage to all.
    memory.srcAccessMask = (barrier->compute_wrote ? VK_ACCESS_SHADER_WRITE_BIT : 0) |
                           (barrier->transfer_wrote ? VK_ACCESS_TRANSFER_WRITE_BIT : 0);
    memory.dstAccessMask = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT |
                           VK_ACCESS_TRANSFER_WRITE_BIT;
    device_->functions().vkCmdPipelineBarrier(state_->commands, stages(barrier->compute, barrier->transfer),
                                              stages(true, true), 0, 1, &memory, 0, nullptr, 0, nullptr);
    ++counters_.barriers;
}

void CommandStream::dispatch(const Pipeline& pipeline, std::span<const Binding> bindings,
                             std::span<const std::byte> push, Groups groups) {
    if (state_->error) return;
    const DeviceLimits& limits = device_->limits();
    // Every check runs before recording(), so an invalid dispatch never opens a batch; it only
    // keeps its failure.
    if (bindings.size() != pipeline.shape().storage_buffers || push.size() != pipeline.shape().push_constant_bytes)
        return fail(VoxCpmError::other(fmt::format(
            "the dispatch of {} names {} buffers and {} bytes of push constants; its shader takes {} and {}",
            pipeline.name(), bindings.size(), push.size(), pipeline.shape().storage_buffers,
            pipeline.shape().push_constant_bytes)));
    std::array<std::uint32_t, 3> counts{groups.x, groups.y, groups.z};
    for (std::size_t axis = 0; axis < 3; ++axis)
        if (counts[axis] > limits.max_workgroup_count[axis])
            return fail(VoxCpmError::other(fmt::format("the dispatch of {} asks for {} workgroups on axis {}; the "
                                                       "Vulkan device allows {}",
                                                       pipeline.name(), counts[axis], axis,
                                                       limits.max_workgroup_count[axis])));
    std::vector<BufferView> views;
    std::vector<TrackedAccess> accesses;
    views.reserve(bindings.size());
    accesses.reserve(bindings.size());
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        const BufferView& view = bindings[i].view;
        if (view.empty() || view.size > limits.max_storage_buffer_range)
            return fail(VoxCpmError::other(
                fmt::format("the dispatch of {} binds {} bytes at binding {}; a binding holds 1 to {} bytes",
                            pipeline.name(), view.size, i, limits.max_storage_buffer_range)));
        // With an alignment of 64, offset 96 leaves 32 and fails; offset 128 passes.
        if (view.offset % limits.min_storage_buffer_offset_alignment != 0)
            return fail(VoxCpmError::other(
                fmt::format("the dispatch of {} binds offset {} at binding {}, not a multiple of {}", pipeline.name(),
                            view.offset, i, limits.min_storage_buffer_offset_alignment)));
        views.push_back(view);
        // Write and ReadWrite both count as writes for the hazard tracker; only Read does not.
        accesses.push_back({view, bindings[i].access != Access::Read, Stage::Compute});
    }
    if (!recording()) return;
    // The set is looked up after the batch is open; if the cache fails, the failure is kept and
    // the open batch is dropped at submit().
    auto set = device_->descriptors().get(pipeline.set_layout(), views);
    if (!set) return fail(set.error());

    // The barrier must come before the bind and the dispatch so that it orders earlier commands
    // against this one.
    order(accesses);
    const DeviceFunctions& f = device_->functions();
    VkCommandBuffer commands = state_->commands;
    // time_start and time_end bracket only this dispatch's commands, under the pipeline's name,
    // for take_timings().
    state_->batches.time_start(pipeline.name());
    f.vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.handle());
    f.vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.layout(), 0, 1, &*set, 0, nullptr);
    // The size check above makes push empty exactly when the pipeline takes no push constants.
    if (!push.empty())
        f.vkCmdPushConstants(commands, pipeline.layout(), VK_SHADER_STAGE_COMPUTE_BIT, 0,
                             static_cast<std::uint32_t>(push.size()), push.data());
    f.vkCmdDispatch(commands, groups.x, groups.y, groups.z);
    state_->batches.time_end();
    ++counters_.dispatches;
    // The bindings and push bytes are copied; the pipeline is held only by pointer.
    if (state_->capturing)
        state_->captured.push_back({&pipeline, std::vector<Binding>(bindings.begin(), bindings.end()),
                                    std::vector<std::byte>(push.begin(), push.end()), groups});
}

void CommandStream::update(BufferView dst, std::span<const std::byte> bytes) {
    if (state_->error || bytes.empty()) return;
    // For example, 6 bytes fail as not a multiple of 4, and 12 bytes into an 8-byte dst fail as
    // too large.
    if (bytes.size() > kMaxUpdateBytes || bytes.size() % 4 != 0 || dst.offset % 4 != 0 || bytes.size() > dst.size)
        return fail(VoxCpmError::other(fmt::format(
            "an update of {} bytes at offset {} into {} bytes: at most {} bytes, a multiple of 4 at a multiple of 4",
            bytes.size(), dst.offset, dst.size, kMaxUpdateBytes)));
    if (!recording()) return;
    // Only the written prefix of dst is tracked, so the rest of dst raises no hazard.
    const TrackedAccess access{dst.slice(0, bytes.size()), true, Stage::Transfer};
    order({&access, 1});
    device_->functions().vkCmdUpdateBuffer(state_->commands, dst.buffer, dst.offset, bytes.size(), bytes.data());
    // In-batch update bytes share this counter with count_uploaded_bytes().
    counters_.bytes_uploaded += bytes.size();
}

void CommandStream::fill(BufferView dst, std::uint32_t word) {
    // An empty dst records nothing and is not an error.
    if (state_->error || dst.empty()) return;
    if (dst.size % 4 != 0 || dst.offset % 4 != 0)
        return fail(VoxCpmError::other(fmt::format("a fill of {} bytes at offset {}: a multiple of 4 at a multiple of 4",
                                                   dst.size, dst.offset)));
    if (!recording()) return;
    const TrackedAccess access{dst, true, Stage::Transfer};
    order({&access, 1});
    device_->functions().vkCmdFillBuffer(state_->commands, dst.buffer, dst.offset, dst.size, word);
}

void CommandStream::copy(BufferView src, BufferView dst) {
    if (state_->error || src.empty()) return;
    // dst may be larger; only its first src.size bytes are written, and only those are tracked
    // below.
    if (src.size > dst.size)
        return fail(VoxCpmError::other(fmt::format("a copy of {} bytes into {} bytes", src.size, dst.size)));
    if (!recording()) return;
    const std::array<TrackedAccess, 2> accesses{{{src, false, Stage::Transfer},
                                                 {dst.slice(0, src.size), true, Stage::Transfer}}};
    order(accesses);
    VkBufferCopy region{};
    region.srcOffset = src.offset;
    region.dstOffset = dst.offset;
    region.size = src.size;
    device_->functions().vkCmdCopyBuffer(state_->commands, src.buffer, dst.buffer, 1, &region);
}

void CommandStream::read_back(BufferView src, BufferView dst) {
    // The error check that follows also catches a failure kept earlier, in which case the copy was
    // not recorded and nothing is counted.
    copy(src, dst);
    if (state_->error) return;
    // This makes submit() end the batch with the transfer-to-host barrier.
    state_->host_reads = true;
    counters_.bytes_read_back += src.size;
}

Result<void> CommandStream::submit() {
    State& s = *state_;
    // The batch is dropped, not submitted, and the error is cleared, so the stream can record
    // again after the caller sees it.
    if (s.error) {
        s.batches.discard();
        s.commands = VK_NULL_HANDLE;
        s.host_reads = false;
        VoxCpmError error = std::move(*s.error);
        s.error.reset();
        return std::unexpected(std::move(error));
    }
    // With no open batch, nothing is submitted and no number is used.
    if (s.commands == VK_NULL_HANDLE) return {};
    if (s.host_reads) {
        // The read-backs' copies made visible to the host's reads after the fence.
        VkMemoryBarrier memory{};
        memory.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
        memory.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        memory.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        device_->functions().vkCmdPipelineBarrier(s.commands, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                                  VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &memory, 0, nullptr, 0, nullptr);
        ++counters_.barriers;
        s.host_reads = false;
    }
    // Cleared before batches.submit(), so the next command begins a new batch even if this
    // submission fails.
    s.commands = VK_NULL_HANDLE;
    auto submitted = s.batches.submit();
    if (!submitted) return std::unexpected(submitted.error());
    ++counters_.submissions;
    return {};
}

Result<void> CommandStream::wait() {
    // Submitting first makes the wait cover what was only recorded, too.
    if (auto submitted = submit(); !submitted) return submitted;
    return wait_for(state_->batches.last_submission());
}

std::uint64_t CommandStream::last_submission() const { return state_->batches.last_submission(); }

Result<void> CommandStream::wait_for(std::uint64_t submission) {
    auto waited = state_->batches.wait_through(submission);
    if (!waited) return std::unexpected(waited.error());
    // wait_through reports whether it actually blocked; only a blocking wait is counted.
    if (*waited) ++counters_.waits;
    return {};
}

Result<void> CommandStream::wait_for_empty_batch() {
    if (auto submitted = submit(); !submitted) return submitted;
    // A failure to begin the batch is kept, and wait() returns it.
    recording();
    return wait();
}

void CommandStream::set_timing(bool on) { state_->timing = on; }

bool CommandStream::timing() const { return state_->timing; }

void CommandStream::start_capture() { state_->capturing = true; }

std::vector<CapturedDispatch> CommandStream::take_capture() {
    state_->capturing = false;
    // Capturing stops, and the kept list is handed over, leaving an empty one behind.
    return std::exchange(state_->captured, {});
}

std::vector<DispatchTiming> CommandStream::take_timings() { return state_->batches.take_timings(); }

}  // namespace tessalin::vulkan
