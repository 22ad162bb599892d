#pragma once

// The command buffers of a stream: a bounded ring of batches, each a command buffer with its
// fence (and, when timing, its timestamp queries). A batch is recycled once its fence has
// signalled, which is checked without blocking; only when every batch of the ring is in flight
// does taking one block, on the oldest.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "error/voxcpm_error.hpp"
#include "vulkan/runtime/command_stream.hpp"
#include "vulkan/runtime/device.hpp"
#include "vulkan/runtime/owned_handle.hpp"

namespace tessalin::vulkan {

class CommandBatches {
public:
    static constexpr std::size_t kRingSize = 8;
    static constexpr std::uint32_t kTimedDispatchesPerBatch = 1024;

    explicit CommandBatches(Device& device) : device_(device) {}
    ~CommandBatches();  // waits for the batches in flight
    CommandBatches(const CommandBatches&) = delete;
    CommandBatches& operator=(const CommandBatches&) = delete;

    Result<void> init();

    // Begins recording into a free batch; `blocked` tells whether that waited for the device.
    // With `timing`, the batch's timestamp queries are reset first.
    Result<VkCommandBuffer> begin(bool timing, bool& blocked);
    // Timestamps around the next dispatch of the batch being recorded, when it has queries left.
    void time_start(std::string_view name);
    void time_end();
    // Ends and submits the batch being recorded; its number.
    Result<std::uint64_t> submit();
    // Ends the batch being recorded and drops it.
    void discard();
    bool recording() const { return recording_ != kNone; }

    std::uint64_t last_submission() const { return next_submission_ - 1; }
    // Blocks until the batches up to `submission` are done; whether there was anything to wait for.
    Result<bool> wait_through(std::uint64_t submission);

    // The timed dispatches of the finished batches, in recording order; cleared.
    std::vector<DispatchTiming> take_timings();

private:
    struct Batch {
        VkCommandBuffer commands = VK_NULL_HANDLE;
        OwnedHandle<VkFence> fence;
        OwnedHandle<VkQueryPool> queries;
        std::vector<std::string_view> timed;  // two queries each
        bool timing = false;
        std::uint64_t submission = 0;
        bool in_flight = false;
    };
    struct FinishedTiming {
        std::uint64_t submission = 0;
        std::uint32_t order = 0;
        DispatchTiming timing;
    };
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    Result<std::size_t> free_batch(bool& blocked);
    Result<void> add_batch();
    void retire(Batch& batch);

    Device& device_;
    OwnedHandle<VkCommandPool> pool_;
    std::vector<Batch> batches_;
    std::size_t recording_ = kNone;
    std::uint64_t next_submission_ = 1;
    std::vector<FinishedTiming> finished_;
};

}  // namespace tessalin::vulkan
