/*
 * Allocates, advances and recycles device key/value caches. create makes two zeroed buffers per
 * layer, while filled and next_position move the length. The store hands back a kept Storage when
 * no handle still shares it; otherwise it frees unused caches and creates a new one. Handles and
 * the store share Storage by shared_ptr, so a use_count of 1 means only the store holds it.
 */
#include "vulkan/minicpm4/kv_cache.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vulkan/runtime/device.hpp"

namespace tessalin::vulkan {

Result<DeviceKvCache> DeviceKvCache::create(CommandStream& stream, const CacheShape& shape) {
    Device& device = stream.device();
    // The check covers one batch entry. For example, 8 kv heads × 4096 positions × 128 × 4 bytes
    // come to 16 MiB.
    const std::uint64_t sequence_bytes = std::uint64_t{shape.kv_heads} * shape.capacity * shape.head_dim * sizeof(float);
    if (sequence_bytes > device.limits().max_storage_buffer_range)
        return std::unexpected(VoxCpmError::other(fmt::format(
            "a key/value cache of {} positions takes {} bytes per sequence and layer, more than one binding of "
            "the Vulkan device holds ({} bytes)",
            shape.capacity, sequence_bytes, device.limits().max_storage_buffer_range)));
    auto storage = std::make_shared<Storage>();
    storage->shape = shape;
    for (std::uint32_t l = 0; l < shape.layers; ++l) {
        for (std::vector<DeviceBuffer>* list : {&storage->keys, &storage->values}) {
            auto buffer = device.allocate(shape.layer_bytes(), MemoryKind::Device);
            if (!buffer) return std::unexpected(buffer.error());
            // The fill is only recorded; the zeros reach the buffer when the stream runs.
            stream.fill(buffer->view(), 0);
            list->push_back(std::move(*buffer));
        }
    }
    return DeviceKvCache(std::move(storage));
}

Result<void> DeviceKvCache::filled(std::uint32_t positions) {
    if (positions > storage_->shape.capacity)
        return std::unexpected(VoxCpmError::other(fmt::format(
            "KV cache prefill of {} positions exceeds the capacity of {}", positions, storage_->shape.capacity)));
    // A prefill equal to the capacity is accepted, and the length is set rather than added to.
    len_ = positions;
    return {};
}

Result<std::uint32_t> DeviceKvCache::next_position() {
    if (len_ >= storage_->shape.capacity) return std::unexpected(VoxCpmError::other("KV cache is full"));
    // Returns the old length and then counts it. At capacity, len_ stays where it is.
    return len_++;
}

CacheLayerView DeviceKvCache::layer(std::uint32_t index) const {
    const Storage& s = *storage_;
    // at() throws std::out_of_range for an index past the layers.
    return CacheLayerView{s.keys.at(index).view(), s.values.at(index).view(), s.shape.batch, s.shape.capacity};
}

Result<DeviceKvCache> DeviceKvCacheStore::take(CommandStream& stream, const CacheShape& shape) {
    for (const auto& kept : kept_)
        if (kept->shape == shape && kept.use_count() == 1) return DeviceKvCache(kept);
    // Work recorded earlier may still read a free kept cache: it is let go after the device is done.
    const auto free = [](const auto& kept) { return kept.use_count() == 1; };
    if (std::any_of(kept_.begin(), kept_.end(), free)) {
        // One wait covers all the free caches. Then every free kept cache is dropped, whatever its
        // shape.
        if (auto waited = stream.wait(); !waited) return std::unexpected(waited.error());
        std::erase_if(kept_, free);
    }
    auto made = DeviceKvCache::create(stream, shape);
    if (!made) return std::unexpected(made.error());
    // The store keeps its pointer, so the returned handle raises use_count to 2 until that handle
    // is released.
    kept_.push_back(made->storage_);
    return made;
}

DeviceKvCacheStore::TakeFootprint DeviceKvCacheStore::footprint_of_take(const CacheShape& shape) const {
    TakeFootprint footprint;
    for (const auto& kept : kept_)
        if (kept->shape == shape && kept.use_count() == 1) return footprint;
    footprint.allocates = true;
    for (const auto& kept : kept_)
        if (kept.use_count() == 1) footprint.released += kept->shape.bytes();
    return footprint;
}

}  // namespace tessalin::vulkan
