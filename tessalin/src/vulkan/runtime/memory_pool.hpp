#pragma once

// A device's memory: a few large blocks, each one allocation with one buffer over all of it, and
// the buffers handed out as aligned ranges of them. A block is freed when its last range is.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "error/voxcpm_error.hpp"
#include "vulkan/runtime/device_functions.hpp"
#include "vulkan/runtime/memory.hpp"
#include "vulkan/runtime/owned_handle.hpp"

namespace tessalin::vulkan {

struct MemoryPoolSettings {
    std::uint64_t max_allocation = 0;  // the device's maxMemoryAllocationSize
    std::uint64_t alignment = 1;       // of every range: at least minStorageBufferOffsetAlignment
    std::optional<std::uint64_t> cap;  // test seam: the most this pool may allocate in all
};

class MemoryPool {
public:
    // Device blocks of this size (or of one buffer's size, when larger), host-visible ones smaller.
    static constexpr std::uint64_t kDeviceBlockBytes = std::uint64_t{64} << 20;
    static constexpr std::uint64_t kHostBlockBytes = std::uint64_t{4} << 20;

    // `buffer_destroyed` hears each block's buffer just before it is destroyed (the descriptor
    // sets that name it must go: a later buffer may get the same handle).
    MemoryPool(const DeviceFunctions& functions, VkDevice device, const VkPhysicalDeviceMemoryProperties& memory,
               MemoryPoolSettings settings, std::function<void(VkBuffer)> buffer_destroyed);
    ~MemoryPool();
    MemoryPool(const MemoryPool&) = delete;
    MemoryPool& operator=(const MemoryPool&) = delete;

    Result<DeviceBuffer> allocate(std::uint64_t bytes, MemoryKind kind);
    std::uint64_t allocated_bytes() const { return allocated_.load(std::memory_order_relaxed); }

private:
    friend class DeviceBuffer;
    // An allocation counted in the pool's and the process's live bytes while it lives.
    class CountedMemory {
    public:
        CountedMemory() = default;
        CountedMemory(OwnedHandle<VkDeviceMemory> memory, std::uint64_t bytes, std::atomic<std::uint64_t>* pool_bytes);
        CountedMemory(CountedMemory&& other) noexcept;
        CountedMemory& operator=(CountedMemory&& other) noexcept;
        ~CountedMemory() { reset(); }
        VkDeviceMemory get() const { return memory_.get(); }
        void reset();

    private:
        OwnedHandle<VkDeviceMemory> memory_;
        std::uint64_t bytes_ = 0;
        std::atomic<std::uint64_t>* pool_bytes_ = nullptr;
    };
    struct Block {
        CountedMemory memory;  // declared first: freed after the buffer over it is destroyed
        OwnedHandle<VkBuffer> buffer;
        std::uint64_t size = 0;
        MemoryKind kind = MemoryKind::Device;
        std::byte* mapped = nullptr;
        bool coherent = true;
        std::map<std::uint64_t, std::uint64_t> free;  // offset -> size, in offset order
        std::uint64_t used = 0;                       // bytes of live ranges
    };

    std::uint64_t reserved_bytes(std::uint64_t size) const;
    std::optional<std::uint64_t> take_range(Block& block, std::uint64_t bytes) const;
    Result<std::uint32_t> add_block(std::uint64_t bytes, MemoryKind kind);
    Result<Block> make_block(std::uint64_t bytes, MemoryKind kind);
    void destroy_block(std::uint32_t index);
    void release(std::uint32_t block, std::uint64_t offset, std::uint64_t size);
    void invalidate(std::uint32_t block) const;

    const DeviceFunctions& functions_;
    VkDevice device_;
    VkPhysicalDeviceMemoryProperties memory_;
    MemoryPoolSettings settings_;
    std::function<void(VkBuffer)> buffer_destroyed_;
    mutable std::mutex mutex_;
    std::vector<std::optional<Block>> blocks_;  // a freed block's slot is reused
    std::atomic<std::uint64_t> allocated_{0};
};

}  // namespace tessalin::vulkan
