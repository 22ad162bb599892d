/*
 * Scores each memory type that a buffer allows for a given kind of buffer and picks the highest.
 * Types that cannot serve the kind get no score and are never chosen.
 */
#include "vulkan/runtime/memory_types.hpp"

namespace tessalin::vulkan {

namespace {

// How well a memory type of `flags` suits `kind`: higher is better, none when it cannot serve.
std::optional<int> suitability(VkMemoryPropertyFlags flags, MemoryKind kind) {
    // Lazily allocated and protected memory serve no kind at all.
    if ((flags & (VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT | VK_MEMORY_PROPERTY_PROTECTED_BIT)) != 0)
        return std::nullopt;
    const bool device_local = (flags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) != 0;
    const bool host_visible = (flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) != 0;
    const bool coherent = (flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) != 0;
    const bool cached = (flags & VK_MEMORY_PROPERTY_HOST_CACHED_BIT) != 0;
    switch (kind) {
        // Device-local memory scores 2 and memory that is not host-visible adds 1, so pure device
        // memory (3) beats device-local host-visible memory (2), which beats plain host memory.
        case MemoryKind::Device: return (device_local ? 2 : 0) + (host_visible ? 0 : 1);
        case MemoryKind::Upload:
            if (!host_visible || !coherent) return std::nullopt;
            return (device_local ? 0 : 2) + (cached ? 0 : 1);
        case MemoryKind::Readback:
            if (!host_visible) return std::nullopt;
            // Cached outweighs coherent, which outweighs being outside the device heap, so cached
            // coherent host memory scores the maximum of 7.
            return (cached ? 4 : 0) + (coherent ? 2 : 0) + (device_local ? 0 : 1);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> choose_memory_type(const VkPhysicalDeviceMemoryProperties& memory, std::uint32_t allowed,
                                                MemoryKind kind) {
    std::optional<std::uint32_t> best;
    int best_score = -1;
    for (std::uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
        if ((allowed & (1u << i)) == 0) continue;
        const auto score = suitability(memory.memoryTypes[i].propertyFlags, kind);
        // Uses a strict comparison, so on a tie the lowest index wins.
        if (score && *score > best_score) {
            best = i;
            best_score = *score;
        }
    }
    return best;
}

}  // namespace tessalin::vulkan
