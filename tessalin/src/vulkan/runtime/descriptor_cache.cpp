/*
 * Keeps descriptor sets keyed by layout and by the list of (buffer, offset, size) ranges they
 * bind, so each set is allocated and written once. get() builds the key, then looks it up under
 * the mutex; on a miss, allocate() takes a set from the newest pool, adding pools of 256 sets as
 * they fill, and get() writes one storage-buffer descriptor per view at bindings 0 to n-1. Each
 * Entry records its pool's index, which forget() uses to free the sets that name a dropped buffer.
 * One mutex guards both the pools and the map.
 */
#include "vulkan/runtime/descriptor_cache.hpp"

#include <algorithm>

#include "vulkan/runtime/vk_result.hpp"

namespace tessalin::vulkan {

// FREE_DESCRIPTOR_SET is required because forget() frees sets one by one. Each pool holds 256 sets
// and 2048 buffer descriptors, eight per set on average.
Result<void> DescriptorCache::add_pool() {
    VkDescriptorPoolSize size{};
    size.type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    size.descriptorCount = kBuffersPerPool;
    VkDescriptorPoolCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    info.maxSets = kSetsPerPool;
    info.poolSizeCount = 1;
    info.pPoolSizes = &size;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    if (const VkResult result = functions_.vkCreateDescriptorPool(device_, &info, nullptr, &pool); result != VK_SUCCESS)
        return std::unexpected(vulkan_error("making a descriptor pool", result));
    // pools_ only grows, so the pool index stored in an Entry stays valid for the life of the
    // cache.
    pools_.emplace_back(device_, pool, functions_.vkDestroyDescriptorPool);
    return {};
}

Result<DescriptorCache::Entry> DescriptorCache::allocate(VkDescriptorSetLayout layout) {
    VkDescriptorSetAllocateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    info.descriptorSetCount = 1;
    info.pSetLayouts = &layout;
    // The newest pool first; a full one makes way for a new pool.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Attempt 0 uses the newest pool, or makes the first one; attempt 1 always adds a new
        // pool. Older pools are not tried again.
        if (pools_.empty() || attempt == 1) {
            if (auto added = add_pool(); !added) return std::unexpected(added.error());
        }
        info.descriptorPool = pools_.back().get();
        VkDescriptorSet set = VK_NULL_HANDLE;
        const VkResult result = functions_.vkAllocateDescriptorSets(device_, &info, &set);
        if (result == VK_SUCCESS) return Entry{set, pools_.size() - 1};
        // Only pool exhaustion leads to a retry; any other result fails at once.
        if (result != VK_ERROR_OUT_OF_POOL_MEMORY && result != VK_ERROR_FRAGMENTED_POOL)
            return std::unexpected(vulkan_error("allocating a descriptor set", result));
    }
    return std::unexpected(vulkan_error("allocating a descriptor set", VK_ERROR_OUT_OF_POOL_MEMORY));
}

Result<VkDescriptorSet> DescriptorCache::get(VkDescriptorSetLayout layout, std::span<const BufferView> views) {
    // Offset and size are part of the key, so two views of one buffer at different offsets get
    // different sets.
    Key key{layout, {}};
    key.second.reserve(views.size());
    for (const BufferView& view : views) key.second.emplace_back(view.buffer, view.offset, view.size);
    // The lock is held through allocation and writing, so two callers cannot both make a set for
    // the same key.
    std::lock_guard lock(mutex_);
    if (auto it = sets_.find(key); it != sets_.end()) return it->second.set;

    auto entry = allocate(layout);
    if (!entry) return std::unexpected(entry.error());
    std::vector<VkDescriptorBufferInfo> buffers(views.size());
    std::vector<VkWriteDescriptorSet> writes(views.size());
    for (std::size_t i = 0; i < views.size(); ++i) {
        buffers[i] = {views[i].buffer, views[i].offset, views[i].size};
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstSet = entry->set;
        writes[i].dstBinding = static_cast<std::uint32_t>(i);
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        writes[i].pBufferInfo = &buffers[i];
    }
    // A layout with no bindings still gets a set, which needs no writes.
    if (!writes.empty())
        functions_.vkUpdateDescriptorSets(device_, static_cast<std::uint32_t>(writes.size()), writes.data(), 0, nullptr);
    sets_.emplace(std::move(key), *entry);
    return entry->set;
}

void DescriptorCache::forget(VkBuffer buffer) {
    std::lock_guard lock(mutex_);
    // Every cached set is checked, so the cost grows with the size of the cache.
    for (auto it = sets_.begin(); it != sets_.end();) {
        const auto& ranges = it->first.second;
        const bool names = std::any_of(ranges.begin(), ranges.end(),
                                       [&](const Range& range) { return std::get<0>(range) == buffer; });
        if (!names) {
            ++it;
            continue;
        }
        // Each set goes back to the pool it came from, using the index kept in its Entry.
        functions_.vkFreeDescriptorSets(device_, pools_[it->second.pool].get(), 1, &it->second.set);
        it = sets_.erase(it);
    }
}

std::size_t DescriptorCache::size() const {
    std::lock_guard lock(mutex_);
    return sets_.size();
}

}  // namespace tessalin::vulkan
