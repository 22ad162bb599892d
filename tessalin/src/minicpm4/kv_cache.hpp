#pragma once

// The key/value cache of one MiniCPM4 stack during generation: per decoder layer a pair of
// tensors [B, num_kv_heads, capacity, head_dim] allocated once, and the number of positions
// filled. The full-sequence pass fills the first positions (prefill); each decode step then
// writes one more position in place.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <torch/types.h>

#include "error/voxcpm_error.hpp"
#include "tensor/compute_device.hpp"

namespace tessalin {

// The keys and values of one decoder layer, [B, num_kv_heads, positions, head_dim] each.
struct KvPair {
    torch::Tensor k;
    torch::Tensor v;
};

class KvCache {
public:
    // `layers` pairs of zero tensors [batch, kv_heads, capacity, head_dim] in the device's
    // element type; len 0. Fails when the tensors cannot be allocated.
    static Result<KvCache> create(std::uint64_t layers, std::uint64_t batch, std::uint64_t kv_heads,
                                  std::uint64_t capacity, std::uint64_t head_dim, const ComputeDevice& device);

    // Writes the keys and values of a full-sequence pass (one pair per layer, each
    // [batch, kv_heads, S, head_dim]) into positions 0..S-1 and sets len = S. Positions from S
    // up to the previous len are zeroed again. Fails, changing nothing, for a list of the wrong
    // length, pairs of another shape or S above the capacity.
    Result<void> prefill(const std::vector<KvPair>& kv);

    // The position of the next token (len), counting it as filled; "KV cache is full" when
    // len has reached the capacity.
    Result<std::uint64_t> next_position();

    // Empties the cache for another sequence of the same shape: zeroes the filled positions
    // and sets len 0, keeping the tensors.
    void reset();

    // The per-layer tensors, for MiniCpmModel::forward_step.
    std::span<KvPair> layers() { return layers_; }
    std::span<const KvPair> layers() const { return layers_; }
    std::uint64_t len() const { return len_; }
    std::uint64_t capacity() const { return capacity_; }

private:
    friend class KvCacheStore;

    KvCache(std::vector<KvPair> layers, std::uint64_t capacity) : layers_(std::move(layers)), capacity_(capacity) {}

    void zero_positions(std::uint64_t from, std::uint64_t to);
    void note_written(std::uint64_t end) {
        if (end > written_->load(std::memory_order_relaxed)) written_->store(end, std::memory_order_relaxed);
    }

    std::vector<KvPair> layers_;
    std::uint64_t len_ = 0;
    std::uint64_t capacity_ = 0;
    // How many positions have ever been filled, shared by every copy of this cache: the
    // positions a reused cache must zero again.
    std::shared_ptr<std::atomic<std::uint64_t>> written_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// Caches kept between generations: a later generation of the same shape takes the same tensors
// (memory already touched) instead of allocating and zeroing fresh ones. A kept cache is free
// again once no tensor but the store's own refers to its memory.
class KvCacheStore {
public:
    // A cache as KvCache::create makes it (zero tensors, len 0): a free kept one of this shape
    // with its filled positions zeroed again, or a new one, which is kept. Free kept caches
    // of other shapes are let go when a new one is made.
    Result<KvCache> take(std::uint64_t layers, std::uint64_t batch, std::uint64_t kv_heads, std::uint64_t capacity,
                         std::uint64_t head_dim, const ComputeDevice& device);

    // What take() of this shape would do to memory: whether it allocates a new cache (it does
    // not when it reuses a free kept one), and the bytes of the free kept caches it would let
    // go first.
    struct TakeFootprint {
        bool allocates = false;
        std::uint64_t released = 0;
    };
    TakeFootprint footprint_of_take(std::uint64_t layers, std::uint64_t batch, std::uint64_t kv_heads,
                                    std::uint64_t capacity, std::uint64_t head_dim, const ComputeDevice& device);

private:
    std::mutex mutex_;
    std::vector<KvCache> kept_;
};

}  // namespace tessalin
