#pragma once

// Device memory: buffers for the model's tensors, handed out as views of larger blocks, each
// block one allocation (never larger than the device's maxMemoryAllocationSize) with one buffer.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "vulkan/runtime/vulkan_headers.hpp"

namespace tessalin::vulkan {

enum class MemoryKind {
    Device,    // device-local where the device has it: what shaders read and write
    Upload,    // host-visible and coherent: the host writes, the device reads (staging)
    Readback,  // host-visible, cached where the device offers it: the device writes, the host reads
};

// A byte range of one buffer, as a binding or a copy names it.
struct BufferView {
    VkBuffer buffer = VK_NULL_HANDLE;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;

    // The bytes [at, at + bytes) of this view; callers stay inside it.
    BufferView slice(std::uint64_t at, std::uint64_t bytes) const { return {buffer, offset + at, bytes}; }
    bool overlaps(const BufferView& other) const {
        return buffer == other.buffer && offset < other.offset + other.size && other.offset < offset + size;
    }
    bool empty() const { return size == 0; }
};

class MemoryPool;

// One allocation of a pool: move-only, given back to its pool when destroyed (the pool outlives
// it: buffers are dropped before their device). Its offset in its block is aligned to the
// device's minStorageBufferOffsetAlignment, so any view of it from offset 0 may be bound.
class DeviceBuffer {
public:
    DeviceBuffer() = default;
    DeviceBuffer(DeviceBuffer&& other) noexcept;
    DeviceBuffer& operator=(DeviceBuffer&& other) noexcept;
    DeviceBuffer(const DeviceBuffer&) = delete;
    DeviceBuffer& operator=(const DeviceBuffer&) = delete;
    ~DeviceBuffer();

    BufferView view() const { return view_; }
    std::uint64_t size() const { return view_.size; }
    MemoryKind kind() const { return kind_; }
    // The host's address of the buffer's first byte: Upload and Readback buffers only, else null.
    std::byte* mapped() const { return mapped_; }
    // Makes the device's writes visible to the host's reads of a Readback buffer whose memory is
    // not coherent (after the wait that followed the read-back copy); nothing to do otherwise.
    void invalidate_for_host() const;
    explicit operator bool() const { return pool_ != nullptr; }

private:
    friend class MemoryPool;
    DeviceBuffer(MemoryPool* pool, std::uint32_t block, BufferView view, MemoryKind kind, std::byte* mapped)
        : pool_(pool), block_(block), view_(view), kind_(kind), mapped_(mapped) {}
    void release();

    MemoryPool* pool_ = nullptr;
    std::uint32_t block_ = 0;
    BufferView view_;
    MemoryKind kind_ = MemoryKind::Device;
    std::byte* mapped_ = nullptr;
};

// Every device's live device-memory bytes in this process: zero once every model and survey is
// gone, which the tests check after a model is dropped and after a load fails.
std::uint64_t device_memory_in_use();

}  // namespace tessalin::vulkan
