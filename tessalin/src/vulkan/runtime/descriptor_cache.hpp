#pragma once

// A device's descriptor sets, one per layout and list of bound ranges, written once and reused by
// every dispatch that binds the same ranges (in any batch: a set is never rewritten, so one that
// pending work uses stays valid). The sets that name a buffer go when the buffer does, since a
// later buffer may be given the same handle.

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <tuple>
#include <vector>

#include "error/voxcpm_error.hpp"
#include "vulkan/runtime/device_functions.hpp"
#include "vulkan/runtime/memory.hpp"
#include "vulkan/runtime/owned_handle.hpp"

namespace tessalin::vulkan {

class DescriptorCache {
public:
    DescriptorCache(const DeviceFunctions& functions, VkDevice device) : functions_(functions), device_(device) {}
    DescriptorCache(const DescriptorCache&) = delete;
    DescriptorCache& operator=(const DescriptorCache&) = delete;

    // The set of `layout` (storage buffers at bindings 0..n-1) that binds `views` in order.
    Result<VkDescriptorSet> get(VkDescriptorSetLayout layout, std::span<const BufferView> views);
    // Drops every set that binds a range of `buffer`.
    void forget(VkBuffer buffer);
    std::size_t size() const;

private:
    using Range = std::tuple<VkBuffer, std::uint64_t, std::uint64_t>;
    using Key = std::pair<VkDescriptorSetLayout, std::vector<Range>>;
    struct Entry {
        VkDescriptorSet set = VK_NULL_HANDLE;
        std::size_t pool = 0;
    };
    static constexpr std::uint32_t kSetsPerPool = 256;
    static constexpr std::uint32_t kBuffersPerPool = kSetsPerPool * 8;

    Result<Entry> allocate(VkDescriptorSetLayout layout);
    Result<void> add_pool();

    const DeviceFunctions& functions_;
    VkDevice device_;
    mutable std::mutex mutex_;
    std::vector<OwnedHandle<VkDescriptorPool>> pools_;
    std::map<Key, Entry> sets_;
};

}  // namespace tessalin::vulkan
