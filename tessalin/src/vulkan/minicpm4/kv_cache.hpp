#pragma once

// The key/value cache of one MiniCPM4 stack on the device: per decoder layer a pair of f32
// buffers [batch, kv_heads, capacity, head_dim], allocated once (zeros), and the number of
// positions filled. The prefill writes positions 0 .. S - 1, each decode step one more. A step
// reads positions 0 .. its own only, so a cache taken again needs no clearing: the positions a
// generation reads are those it wrote.

#include <cstdint>
#include <memory>
#include <vector>

#include "error/voxcpm_error.hpp"
#include "vulkan/kernels/attention.hpp"
#include "vulkan/runtime/command_stream.hpp"
#include "vulkan/runtime/memory.hpp"

namespace tessalin::vulkan {

struct CacheShape {
    std::uint32_t layers = 0;
    std::uint32_t batch = 0;
    std::uint32_t kv_heads = 0;
    std::uint32_t capacity = 0;
    std::uint32_t head_dim = 0;

    bool operator==(const CacheShape&) const = default;
    // Of one buffer (the keys or the values of one layer).
    std::uint64_t layer_bytes() const {
        return std::uint64_t{batch} * kv_heads * capacity * head_dim * sizeof(float);
    }
    std::uint64_t bytes() const { return 2 * std::uint64_t{layers} * layer_bytes(); }
};

class DeviceKvCache {
public:
    // Zero-filled buffers of `shape` (the fill recorded into `stream`). Fails when the device has
    // not the memory, or when one sequence of one layer would not fit a binding.
    static Result<DeviceKvCache> create(CommandStream& stream, const CacheShape& shape);

    // After a prefill of `positions`: the cache holds 0 .. positions - 1.
    Result<void> filled(std::uint32_t positions);
    // The position of the next token (len), counting it as filled; "KV cache is full" at the
    // capacity.
    Result<std::uint32_t> next_position();

    CacheLayerView layer(std::uint32_t index) const;
    const CacheShape& shape() const { return storage_->shape; }
    std::uint32_t len() const { return len_; }

private:
    friend class DeviceKvCacheStore;
    struct Storage {
        CacheShape shape;
        std::vector<DeviceBuffer> keys;
        std::vector<DeviceBuffer> values;
    };
    explicit DeviceKvCache(std::shared_ptr<Storage> storage) : storage_(std::move(storage)) {}

    std::shared_ptr<Storage> storage_;
    std::uint32_t len_ = 0;
};

// Caches kept between generations, as on the CPU: a generation of a shape seen before takes the
// same buffers again once no cache handle of an earlier one holds them; a new shape lets the free
// kept caches of other shapes go first.
class DeviceKvCacheStore {
public:
    Result<DeviceKvCache> take(CommandStream& stream, const CacheShape& shape);

    // Whether take(shape) would allocate, and the bytes of the free kept caches it would let go.
    struct TakeFootprint {
        bool allocates = false;
        std::uint64_t released = 0;
    };
    TakeFootprint footprint_of_take(const CacheShape& shape) const;

private:
    std::vector<std::shared_ptr<DeviceKvCache::Storage>> kept_;
};

}  // namespace tessalin::vulkan
