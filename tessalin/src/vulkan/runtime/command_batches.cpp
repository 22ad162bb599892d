/*
 * Manages up to kRingSize command buffers drawn from one pool, each with its own fence and, when
 * timing, a timestamp query pool. begin() takes a free batch, resets it and starts recording.
 * time_start() and time_end() bracket dispatches with timestamps. submit() ends, queues and
 * numbers the batch, while discard() ends it without queueing. Retiring a finished batch turns its
 * timestamps into durations in finished_, and take_timings() returns those ordered by submission
 * and recording order.
 */
#include "vulkan/runtime/command_batches.hpp"

#include <algorithm>

#include "vulkan/runtime/device_functions.hpp"
#include "vulkan/runtime/vk_result.hpp"

namespace tessalin::vulkan {

// Every in-flight fence is waited on before its command buffer is freed, since a buffer still
// executing must not be freed. Fences, query pools and the pool are then released by their owned
// handles.
CommandBatches::~CommandBatches() {
    const DeviceFunctions& f = device_.functions();
    for (Batch& batch : batches_) {
        if (batch.in_flight) {
            const VkFence fence = batch.fence.get();
            f.vkWaitForFences(device_.handle(), 1, &fence, VK_TRUE, UINT64_MAX);
        }
    }
    for (Batch& batch : batches_) {
        if (batch.commands != VK_NULL_HANDLE) f.vkFreeCommandBuffers(device_.handle(), pool_.get(), 1, &batch.commands);
    }
}

Result<void> CommandBatches::init() {
    const DeviceFunctions& f = device_.functions();
    VkCommandPoolCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // The reset flag is what lets begin() reset one command buffer on its own with
    // vkResetCommandBuffer.
    info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    info.queueFamilyIndex = device_.queue_family();
    VkCommandPool pool = VK_NULL_HANDLE;
    if (const VkResult result = f.vkCreateCommandPool(device_.handle(), &info, nullptr, &pool); result != VK_SUCCESS)
        return std::unexpected(vulkan_error("making a command pool", result));
    pool_ = OwnedHandle<VkCommandPool>(device_.handle(), pool, f.vkDestroyCommandPool);
    return {};
}

Result<void> CommandBatches::add_batch() {
    const DeviceFunctions& f = device_.functions();
    Batch batch;
    VkFenceCreateInfo fence_info{};
    // The fence starts unsignalled, which is why begin() resets only batches that have been
    // submitted.
    fence_info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    VkFence fence = VK_NULL_HANDLE;
    if (const VkResult result = f.vkCreateFence(device_.handle(), &fence_info, nullptr, &fence); result != VK_SUCCESS)
        return std::unexpected(vulkan_error("making a fence", result));
    batch.fence = OwnedHandle<VkFence>(device_.handle(), fence, f.vkDestroyFence);
    VkCommandBufferAllocateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    info.commandPool = pool_.get();
    info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    info.commandBufferCount = 1;
    if (const VkResult result = f.vkAllocateCommandBuffers(device_.handle(), &info, &batch.commands); result != VK_SUCCESS)
        return std::unexpected(vulkan_error("allocating a command buffer", result));
    batches_.push_back(std::move(batch));
    return {};
}

// Reads two stamps per timed dispatch and masks each difference to the counter's valid bits, so a
// wrapped counter still gives the right ticks. With 32 bits, a start of 0xFFFFFFF0 and an end of
// 0x10 give 0x20 = 32 ticks, then multiplied by the period in nanoseconds. Any result other than
// VK_SUCCESS drops this batch's timings.
void CommandBatches::retire(Batch& batch) {
    batch.in_flight = false;
    if (batch.timing && !batch.timed.empty()) {
        std::vector<std::uint64_t> stamps(batch.timed.size() * 2);
        const VkResult result = device_.functions().vkGetQueryPoolResults(
            device_.handle(), batch.queries.get(), 0, static_cast<std::uint32_t>(stamps.size()),
            stamps.size() * sizeof(std::uint64_t), stamps.data(), sizeof(std::uint64_t), VK_QUERY_RESULT_64_BIT);
        if (result == VK_SUCCESS) {
            const DeviceLimits& limits = device_.limits();
            const std::uint64_t mask =
                limits.timestamp_bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << limits.timestamp_bits) - 1;
            for (std::size_t i = 0; i < batch.timed.size(); ++i) {
                const std::uint64_t ticks = (stamps[2 * i + 1] - stamps[2 * i]) & mask;
                // i is the dispatch's recording order within its batch, which take_timings() sorts
                // by.
                finished_.push_back({batch.submission, static_cast<std::uint32_t>(i),
                                     {batch.timed[i], static_cast<double>(ticks) * limits.timestamp_period_ns}});
            }
        }
    }
    batch.timed.clear();
}

// Prefers, in ring order: a batch never submitted or already retired, then one whose fence has
// signalled. After that it adds a new batch while the ring has room, and only then waits for the
// oldest.
Result<std::size_t> CommandBatches::free_batch(bool& blocked) {
    const DeviceFunctions& f = device_.functions();
    // Finished batches are recycled without blocking.
    for (std::size_t i = 0; i < batches_.size(); ++i) {
        Batch& batch = batches_[i];
        if (!batch.in_flight) return i;
        const VkResult status = f.vkGetFenceStatus(device_.handle(), batch.fence.get());
        if (status == VK_SUCCESS) {
            retire(batch);
            return i;
        }
        // VK_NOT_READY means still running; any other status, such as a lost device, is an error.
        if (status != VK_NOT_READY) return std::unexpected(vulkan_error("checking a fence", status));
    }
    if (batches_.size() < kRingSize) {
        if (auto added = add_batch(); !added) return std::unexpected(added.error());
        return batches_.size() - 1;
    }
    // Every batch is in flight: the oldest is waited for.
    auto oldest = std::min_element(batches_.begin(), batches_.end(),
                                   [](const Batch& a, const Batch& b) { return a.submission < b.submission; });
    auto waited = wait_through(oldest->submission);
    if (!waited) return std::unexpected(waited.error());
    blocked = true;
    return static_cast<std::size_t>(oldest - batches_.begin());
}

Result<VkCommandBuffer> CommandBatches::begin(bool timing, bool& blocked) {
    blocked = false;
    auto index = free_batch(blocked);
    if (!index) return std::unexpected(index.error());
    const DeviceFunctions& f = device_.functions();
    Batch& batch = batches_[*index];
    const VkFence fence = batch.fence.get();
    // A submitted batch reaching here has a signalled fence, which must be unsignalled before
    // vkQueueSubmit reuses it. A never-submitted batch (submission 0) still has its unsignalled
    // fence from creation.
    if (batch.submission != 0) {
        if (const VkResult result = f.vkResetFences(device_.handle(), 1, &fence); result != VK_SUCCESS)
            return std::unexpected(vulkan_error("resetting a fence", result));
    }
    if (const VkResult result = f.vkResetCommandBuffer(batch.commands, 0); result != VK_SUCCESS)
        return std::unexpected(vulkan_error("resetting a command buffer", result));
    VkCommandBufferBeginInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    // Each recording is submitted at most once and then reset by the next begin().
    info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (const VkResult result = f.vkBeginCommandBuffer(batch.commands, &info); result != VK_SUCCESS)
        return std::unexpected(vulkan_error("beginning a command buffer", result));
    batch.timing = timing;
    if (timing) {
        // The query pool is made on a batch's first timed use and kept afterwards.
        if (!batch.queries) {
            VkQueryPoolCreateInfo query_info{};
            query_info.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
            query_info.queryType = VK_QUERY_TYPE_TIMESTAMP;
            query_info.queryCount = 2 * kTimedDispatchesPerBatch;
            VkQueryPool queries = VK_NULL_HANDLE;
            if (const VkResult result = f.vkCreateQueryPool(device_.handle(), &query_info, nullptr, &queries);
                result != VK_SUCCESS)
                return std::unexpected(vulkan_error("making a timestamp query pool", result));
            batch.queries = OwnedHandle<VkQueryPool>(device_.handle(), queries, f.vkDestroyQueryPool);
        }
        // The reset is recorded into the command buffer itself, so it runs on the device ahead of
        // this batch's timestamps.
        f.vkCmdResetQueryPool(batch.commands, batch.queries.get(), 0, 2 * kTimedDispatchesPerBatch);
    }
    recording_ = *index;
    return batch.commands;
}

// Query 2k holds the start of the k-th timed dispatch: the third dispatch uses queries 4 and 5.
// Past kTimedDispatchesPerBatch, dispatches go untimed.
void CommandBatches::time_start(std::string_view name) {
    Batch& batch = batches_[recording_];
    if (!batch.timing || batch.timed.size() >= kTimedDispatchesPerBatch) return;
    const auto query = static_cast<std::uint32_t>(2 * batch.timed.size());
    device_.functions().vkCmdWriteTimestamp(batch.commands, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, batch.queries.get(),
                                            query);
    batch.timed.push_back(name);
}

void CommandBatches::time_end() {
    Batch& batch = batches_[recording_];
    if (!batch.timing || batch.timed.empty()) return;
    // The end query of the most recently started dispatch; after three time_start() calls this is
    // query 5.
    const auto query = static_cast<std::uint32_t>(2 * batch.timed.size() - 1);
    device_.functions().vkCmdWriteTimestamp(batch.commands, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, batch.queries.get(),
                                            query);
}

Result<std::uint64_t> CommandBatches::submit() {
    const DeviceFunctions& f = device_.functions();
    Batch& batch = batches_[recording_];
    // Cleared first, so recording() is false even when ending or submitting fails.
    recording_ = kNone;
    if (const VkResult result = f.vkEndCommandBuffer(batch.commands); result != VK_SUCCESS)
        return std::unexpected(vulkan_error("ending a command buffer", result));
    VkSubmitInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    info.commandBufferCount = 1;
    info.pCommandBuffers = &batch.commands;
    if (const VkResult result = f.vkQueueSubmit(device_.queue(), 1, &info, batch.fence.get()); result != VK_SUCCESS)
        return std::unexpected(vulkan_error("submitting work to the Vulkan device", result));
    // Numbers start at 1, so submission 0 marks a batch that was never submitted.
    batch.submission = next_submission_++;
    batch.in_flight = true;
    return batch.submission;
}

// Ends the buffer so the next begin() can reset it; the result is ignored. The batch stays out of
// flight, so free_batch() can hand it out again without waiting.
void CommandBatches::discard() {
    if (recording_ == kNone) return;
    Batch& batch = batches_[recording_];
    recording_ = kNone;
    device_.functions().vkEndCommandBuffer(batch.commands);
    batch.timed.clear();
}

Result<bool> CommandBatches::wait_through(std::uint64_t submission) {
    std::vector<VkFence> fences;
    std::vector<Batch*> waited;
    for (Batch& batch : batches_) {
        // Every in-flight batch numbered at or below `submission` is collected into a single wait
        // that needs all of the fences.
        if (batch.in_flight && batch.submission <= submission) {
            fences.push_back(batch.fence.get());
            waited.push_back(&batch);
        }
    }
    // Nothing in flight that old: returns false without calling the device.
    if (fences.empty()) return false;
    const VkResult result = device_.functions().vkWaitForFences(
        device_.handle(), static_cast<std::uint32_t>(fences.size()), fences.data(), VK_TRUE, UINT64_MAX);
    if (result != VK_SUCCESS) return std::unexpected(vulkan_error("waiting for the Vulkan device", result));
    // Retires in ascending submission order.
    std::sort(waited.begin(), waited.end(), [](const Batch* a, const Batch* b) { return a->submission < b->submission; });
    for (Batch* batch : waited) retire(*batch);
    return true;
}

std::vector<DispatchTiming> CommandBatches::take_timings() {
    // Sorting is needed because free_batch() retires whichever signalled batch it finds first in
    // ring order, not necessarily the oldest.
    std::sort(finished_.begin(), finished_.end(), [](const FinishedTiming& a, const FinishedTiming& b) {
        return a.submission != b.submission ? a.submission < b.submission : a.order < b.order;
    });
    std::vector<DispatchTiming> timings;
    timings.reserve(finished_.size());
    for (const FinishedTiming& entry : finished_) timings.push_back(entry.timing);
    finished_.clear();
    return timings;
}

}  // namespace tessalin::vulkan
