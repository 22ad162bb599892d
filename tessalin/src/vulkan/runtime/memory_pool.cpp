/*
 * Hands out device buffers as aligned ranges of large blocks, each block one memory allocation
 * bound to one buffer, and counts the live bytes of each pool and of the whole process. allocate
 * first looks for a first-fit range in an existing block of the same kind, and only when none fits
 * adds a block through add_block and make_block. A DeviceBuffer keeps its pool, block index and
 * view, and gives its range back through release when it is destroyed or assigned over. release
 * merges the range with its free neighbours and destroys the block once its last range is gone.
 * The pool's mutex guards the block list, while the byte counters are atomics read without it.
 */
#include "vulkan/runtime/memory_pool.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "vulkan/runtime/memory_types.hpp"
#include "vulkan/runtime/vk_result.hpp"

namespace tessalin::vulkan {

namespace {

// Every live device-memory byte of the process.
std::atomic<std::uint64_t> g_device_memory_in_use{0};

// Rounds up to the next multiple of a nonzero `alignment`: align_up(10, 4) is (10 + 3) / 4 * 4 =
// 12, and an already aligned value is unchanged.
std::uint64_t align_up(std::uint64_t value, std::uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

}  // namespace

// A relaxed load is enough because the value is only a tally and orders no other memory access.
std::uint64_t device_memory_in_use() { return g_device_memory_in_use.load(std::memory_order_relaxed); }

// DeviceBuffer

DeviceBuffer::DeviceBuffer(DeviceBuffer&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      block_(other.block_),
      view_(std::exchange(other.view_, {})),
      kind_(other.kind_),
      mapped_(std::exchange(other.mapped_, nullptr)) {}

// Gives back this buffer's own range before taking over the other's, so the old range is not
// leaked. The moved-from buffer ends with a null pool, so its destructor does nothing.
DeviceBuffer& DeviceBuffer::operator=(DeviceBuffer&& other) noexcept {
    if (this != &other) {
        release();
        pool_ = std::exchange(other.pool_, nullptr);
        block_ = other.block_;
        view_ = std::exchange(other.view_, {});
        kind_ = other.kind_;
        mapped_ = std::exchange(other.mapped_, nullptr);
    }
    return *this;
}

DeviceBuffer::~DeviceBuffer() { release(); }

// A null pool means an empty or moved-from buffer, so a second release or a destruction after a
// move frees nothing twice. The pool gets the view's unreserved size and rounds it up itself.
void DeviceBuffer::release() {
    if (pool_ == nullptr) return;
    pool_->release(block_, view_.offset, view_.size);
    pool_ = nullptr;
    view_ = {};
    mapped_ = nullptr;
}

// An empty buffer does nothing, and the pool's block decides whether any invalidation is needed.
void DeviceBuffer::invalidate_for_host() const {
    if (pool_ != nullptr) pool_->invalidate(block_);
}

// MemoryPool

MemoryPool::CountedMemory::CountedMemory(OwnedHandle<VkDeviceMemory> memory, std::uint64_t bytes,
                                         std::atomic<std::uint64_t>* pool_bytes)
    : memory_(std::move(memory)), bytes_(bytes), pool_bytes_(pool_bytes) {
    *pool_bytes_ += bytes_;
    g_device_memory_in_use += bytes_;
}

// The move takes over the counted bytes and leaves the source with zero and no memory, so only one
// object ever subtracts them.
MemoryPool::CountedMemory::CountedMemory(CountedMemory&& other) noexcept
    : memory_(std::move(other.memory_)),
      bytes_(std::exchange(other.bytes_, 0)),
      pool_bytes_(std::exchange(other.pool_bytes_, nullptr)) {}

// Frees and uncounts whatever this object held before it takes over the other's memory and bytes.
MemoryPool::CountedMemory& MemoryPool::CountedMemory::operator=(CountedMemory&& other) noexcept {
    if (this != &other) {
        reset();
        memory_ = std::move(other.memory_);
        bytes_ = std::exchange(other.bytes_, 0);
        pool_bytes_ = std::exchange(other.pool_bytes_, nullptr);
    }
    return *this;
}

// Frees the memory, then lowers both tallies by exactly the bytes the constructor added. An empty
// object has no memory and changes nothing, so repeated resets are harmless.
void MemoryPool::CountedMemory::reset() {
    if (!memory_) return;
    memory_.reset();
    *pool_bytes_ -= bytes_;
    g_device_memory_in_use -= bytes_;
    bytes_ = 0;
}

MemoryPool::MemoryPool(const DeviceFunctions& functions, VkDevice device, const VkPhysicalDeviceMemoryProperties& memory,
                       MemoryPoolSettings settings, std::function<void(VkBuffer)> buffer_destroyed)
    : functions_(functions),
      device_(device),
      memory_(memory),
      settings_(settings),
      buffer_destroyed_(std::move(buffer_destroyed)) {}

// Destroys every block still present, so buffer_destroyed hears each remaining buffer. Empty slots
// belong to blocks that were already freed.
MemoryPool::~MemoryPool() {
    for (std::uint32_t i = 0; i < blocks_.size(); ++i)
        if (blocks_[i]) destroy_block(i);
}

// A range's reserved bytes are its size rounded up to the pool's alignment: with alignment 64, a
// 100-byte range reserves 128. allocate and release both use this, so used bytes balance.
std::uint64_t MemoryPool::reserved_bytes(std::uint64_t size) const { return align_up(size, settings_.alignment); }

// First fit in offset order: takes the lowest free range of at least `bytes`, puts any remainder
// back just after it, and adds to the block's used bytes. For example, free {0:256} and bytes 128
// give offset 0 and leave {128:128}. Returns none when no range is large enough.
std::optional<std::uint64_t> MemoryPool::take_range(Block& block, std::uint64_t bytes) const {
    for (auto it = block.free.begin(); it != block.free.end(); ++it) {
        const std::uint64_t start = it->first;
        const std::uint64_t size = it->second;
        if (size < bytes) continue;
        // Free ranges start and end on the alignment, so the first fit is aligned already.
        block.free.erase(it);
        if (size > bytes) block.free.emplace(start + bytes, size - bytes);
        block.used += bytes;
        return start;
    }
    return std::nullopt;
}

// Creates one buffer of `bytes`, allocates memory of the buffer's required size from the best type
// for `kind`, binds the memory at offset 0, and maps the whole allocation for host-visible kinds.
// Each handle goes into the Block as soon as it exists, so an early return destroys what was made
// so far.
Result<MemoryPool::Block> MemoryPool::make_block(std::uint64_t bytes, MemoryKind kind) {
    Block block;
    block.kind = kind;
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = bytes;
    info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkBuffer buffer = VK_NULL_HANDLE;
    if (const VkResult result = functions_.vkCreateBuffer(device_, &info, nullptr, &buffer); result != VK_SUCCESS)
        return std::unexpected(vulkan_error("creating a device buffer", result));
    block.buffer = OwnedHandle<VkBuffer>(device_, buffer, functions_.vkDestroyBuffer);

    VkMemoryRequirements requirements{};
    functions_.vkGetBufferMemoryRequirements(device_, buffer, &requirements);
    const auto type = choose_memory_type(memory_, requirements.memoryTypeBits, kind);
    if (!type)
        return std::unexpected(VoxCpmError::unsupported("the Vulkan device has no memory type for its buffers of this kind"));
    // The test cap is checked before allocating, and reaching it fails with the same result a
    // device out of memory would give.
    if (settings_.cap && allocated_bytes() + requirements.size > *settings_.cap)
        return std::unexpected(vulkan_error("allocating device memory", VK_ERROR_OUT_OF_DEVICE_MEMORY));

    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate.allocationSize = requirements.size;
    allocate.memoryTypeIndex = *type;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    if (const VkResult result = functions_.vkAllocateMemory(device_, &allocate, nullptr, &memory); result != VK_SUCCESS)
        return std::unexpected(vulkan_error("allocating device memory", result));
    block.memory = CountedMemory(OwnedHandle<VkDeviceMemory>(device_, memory, functions_.vkFreeMemory),
                                 requirements.size, &allocated_);
    if (const VkResult result = functions_.vkBindBufferMemory(device_, buffer, memory, 0); result != VK_SUCCESS)
        return std::unexpected(vulkan_error("binding device memory to a buffer", result));
    // The chosen type's coherence later decides whether invalidate has any work to do.
    const VkMemoryPropertyFlags flags = memory_.memoryTypes[*type].propertyFlags;
    block.coherent = (flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;
    if (kind != MemoryKind::Device) {
        void* mapped = nullptr;
        if (const VkResult result = functions_.vkMapMemory(device_, memory, 0, VK_WHOLE_SIZE, 0, &mapped);
            result != VK_SUCCESS)
            return std::unexpected(vulkan_error("mapping device memory for the host", result));
        block.mapped = static_cast<std::byte*>(mapped);
    }
    block.size = bytes;
    // Only whole multiples of the alignment are offered, so every free range starts and ends
    // aligned: a 1000-byte block with alignment 64 offers 960 bytes.
    block.free.emplace(0, bytes / settings_.alignment * settings_.alignment);
    return block;
}

// Sizes, makes and stores a block for a request of `bytes` reserved bytes, reusing the first empty
// slot or else appending. The returned index is the one each DeviceBuffer keeps.
Result<std::uint32_t> MemoryPool::add_block(std::uint64_t bytes, MemoryKind kind) {
    const std::uint64_t usual = kind == MemoryKind::Device ? kDeviceBlockBytes : kHostBlockBytes;
    // A buffer larger than half a block gets a block of its own size, so large ones leave no
    // holes that only small ones fit.
    std::uint64_t size = bytes > usual / 2 ? bytes : usual;
    // With the usual 64 MiB device block, a 40 MiB request (more than half) gets a 40 MiB block
    // and a 10 MiB request gets 64 MiB. allocate already refused requests above max_allocation, so
    // this cap never makes a block smaller than the request.
    size = std::min(size, settings_.max_allocation);
    auto block = make_block(size, kind);
    // A device that cannot give a whole block may still give what this buffer needs.
    if (!block && size > bytes) block = make_block(bytes, kind);
    if (!block) return std::unexpected(block.error());
    for (std::uint32_t i = 0; i < blocks_.size(); ++i) {
        if (!blocks_[i]) {
            blocks_[i] = std::move(*block);
            return i;
        }
    }
    blocks_.push_back(std::move(*block));
    return static_cast<std::uint32_t>(blocks_.size() - 1);
}

// Example with alignment 64: a request of 0 bytes becomes 4 and reserves 64, and a request of 10
// becomes 12 and also reserves 64. The view reports the 4-aligned size, while the block counts the
// reserved bytes as used.
Result<DeviceBuffer> MemoryPool::allocate(std::uint64_t bytes, MemoryKind kind) {
    // Sizes a multiple of 4, so that a whole buffer may be filled or updated; never empty.
    const std::uint64_t size = align_up(std::max<std::uint64_t>(bytes, 4), 4);
    const std::uint64_t reserved = reserved_bytes(size);
    // Checked before locking because a range larger than any allocation could never fit in a
    // block.
    if (reserved > settings_.max_allocation)
        return std::unexpected(VoxCpmError::other(fmt::format(
            "a device buffer of {} bytes is larger than the Vulkan device's largest allocation ({} bytes)", bytes,
            settings_.max_allocation)));
    std::lock_guard lock(mutex_);
    std::optional<std::uint32_t> chosen;
    std::optional<std::uint64_t> offset;
    // Searches blocks in index order, skipping empty slots and blocks of another kind, and stops
    // at the first block that has a fitting range.
    for (std::uint32_t i = 0; i < blocks_.size() && !offset; ++i) {
        if (!blocks_[i] || blocks_[i]->kind != kind) continue;
        offset = take_range(*blocks_[i], reserved);
        if (offset) chosen = i;
    }
    if (!offset) {
        auto added = add_block(reserved, kind);
        if (!added) return std::unexpected(added.error());
        chosen = *added;
        // This take always succeeds: the new block's free range is at least `reserved`, since both
        // are multiples of the alignment.
        offset = take_range(*blocks_[*chosen], reserved);
    }
    Block& block = *blocks_[*chosen];
    // Only host-visible blocks are mapped, and a buffer's host address is the block's mapping plus
    // the buffer's offset.
    std::byte* mapped = block.mapped != nullptr ? block.mapped + *offset : nullptr;
    return DeviceBuffer(this, *chosen, BufferView{block.buffer.get(), *offset, size}, kind, mapped);
}

// Recomputes the reserved size from the view's size, which matches what allocate took because both
// round with the same alignment. When the block's used bytes fall to zero, the whole block is
// destroyed instead of its free list being updated.
void MemoryPool::release(std::uint32_t index, std::uint64_t offset, std::uint64_t size) {
    std::lock_guard lock(mutex_);
    Block& block = *blocks_[index];
    const std::uint64_t reserved = reserved_bytes(size);
    block.used -= reserved;
    if (block.used == 0) {
        destroy_block(index);
        return;
    }
    // Merges the range with both neighbours: with free {0:64, 128:64}, releasing 64:64 first joins
    // the next range into 64:128, then joins that into the previous one, giving {0:192}.
    auto [it, inserted] = block.free.emplace(offset, reserved);
    // Joined with the free ranges on either side.
    if (auto next = std::next(it); next != block.free.end() && it->first + it->second == next->first) {
        it->second += next->second;
        block.free.erase(next);
    }
    if (it != block.free.begin()) {
        auto previous = std::prev(it);
        if (previous->first + previous->second == it->first) {
            previous->second += it->second;
            block.free.erase(it);
        }
    }
}

// The order of these steps matters. The callback hears the buffer while its handle is still live,
// before the same handle could be reused. The memory is then unmapped, and the buffer is destroyed
// before the memory it is bound to. Finally the slot is emptied so add_block can reuse it.
void MemoryPool::destroy_block(std::uint32_t index) {
    Block& block = *blocks_[index];
    if (buffer_destroyed_) buffer_destroyed_(block.buffer.get());
    if (block.mapped != nullptr) functions_.vkUnmapMemory(device_, block.memory.get());
    block.buffer.reset();
    block.memory.reset();
    blocks_[index].reset();
}

// Coherent or unmapped blocks need nothing. Otherwise the whole mapped allocation is invalidated,
// not just the buffer's range, and this happens under the lock because blocks_ may change
// concurrently.
void MemoryPool::invalidate(std::uint32_t index) const {
    std::lock_guard lock(mutex_);
    const Block& block = *blocks_[index];
    if (block.coherent || block.mapped == nullptr) return;
    VkMappedMemoryRange range{};
    range.sType = VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE;
    range.memory = block.memory.get();
    range.offset = 0;
    range.size = VK_WHOLE_SIZE;
    functions_.vkInvalidateMappedMemoryRanges(device_, 1, &range);
}

}  // namespace tessalin::vulkan
