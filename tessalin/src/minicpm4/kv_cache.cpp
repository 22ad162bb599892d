/*
 * Manages per-layer key/value tensors. create allocates zeroed pairs, prefill copies in a
 * full-sequence pass, next_position hands out one position per decode step, and reset zeroes the
 * used positions. The written_ counter is shared by every copy and records the furthest position
 * ever handed out or filled. KvCacheStore::take uses it to re-zero only that prefix when reusing a
 * kept cache. Under a mutex, the store reuses a kept cache only if it has the same layer count,
 * shape, device and dtype and no other handle or view holds its tensors. footprint_of_take
 * predicts take's memory effect without allocating.
 */
#include "minicpm4/kv_cache.hpp"

#include <c10/core/InferenceMode.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <torch/types.h>

#include "error/guard.hpp"
#include "minicpm4/size_check.hpp"
#include "minicpm4/tree_module.hpp"

namespace tessalin {

namespace {

std::string shape_of(const torch::Tensor& t) {
    // Undefined tensors show as "none" in error messages.
    if (!t.defined()) return "none";
    return fmt::format("[{}]", fmt::join(t.sizes(), ", "));
}

}  // namespace

Result<KvCache> KvCache::create(std::uint64_t layers, std::uint64_t batch, std::uint64_t kv_heads,
                                std::uint64_t capacity, std::uint64_t head_dim, const ComputeDevice& device) {
    // The size check runs before any allocation, and its error is passed through unchanged.
    if (auto fits = check_tensor_size({batch, kv_heads, capacity, head_dim}, "the KV cache"); !fits)
        return std::unexpected(fits.error());
    return guard_library_call("allocating the KV cache", [&]() -> Result<KvCache> {
        c10::InferenceMode inference;
        const auto options = torch::TensorOptions().device(device.device).dtype(device.dtype);
        const std::vector<std::int64_t> shape{dim(batch), dim(kv_heads), dim(capacity), dim(head_dim)};
        std::vector<KvPair> pairs;
        pairs.reserve(layers);
        // Each layer gets two separate zeroed tensors, so unused positions read as zero.
        for (std::uint64_t i = 0; i < layers; ++i) pairs.push_back({torch::zeros(shape, options), torch::zeros(shape, options)});
        // written_ starts at 0 from its member initializer.
        return KvCache(std::move(pairs), capacity);
    });
}

Result<void> KvCache::prefill(const std::vector<KvPair>& kv) {
    // An empty list is rejected outright.
    if (kv.empty() || kv.size() != layers_.size())
        return std::unexpected(VoxCpmError::other(
            fmt::format("KV cache prefill needs one key/value pair per layer: {} layers, {} pairs", layers_.size(), kv.size())));
    // S comes from the first key's dimension 2. An undefined first key gives 0, and the shape
    // check below then fails.
    const std::int64_t positions = kv.front().k.defined() ? kv.front().k.size(2) : 0;
    if (static_cast<std::uint64_t>(positions) > capacity_)
        return std::unexpected(VoxCpmError::other(
            fmt::format("KV cache prefill of {} positions exceeds the capacity of {}", positions, capacity_)));
    // Every pair is checked before anything is copied, so a failure leaves the cache unchanged.
    for (std::size_t i = 0; i < kv.size(); ++i) {
        auto expected = layers_[i].k.sizes().vec();
        // The expected shape is the cache shape with capacity replaced by S: a cache of [1, 2,
        // 4096, 64] with S 37 expects [1, 2, 37, 64].
        expected[2] = positions;
        for (const torch::Tensor* t : {&kv[i].k, &kv[i].v}) {
            if (!t->defined() || t->sizes().vec() != expected)
                return std::unexpected(VoxCpmError::other(
                    fmt::format("KV cache prefill of layer {}: expected keys and values of shape [{}], got {}", i,
                                fmt::join(expected, ", "), shape_of(*t))));
        }
    }
    c10::InferenceMode inference;
    for (std::size_t i = 0; i < kv.size(); ++i) {
        layers_[i].k.narrow(2, 0, positions).copy_(kv[i].k);
        layers_[i].v.narrow(2, 0, positions).copy_(kv[i].v);
    }
    const auto filled = static_cast<std::uint64_t>(positions);
    // Stale tail example: a previous len of 50 and a new S of 37 zero positions 37..49. If S ≥
    // len, nothing is zeroed.
    if (len_ > filled) zero_positions(filled, len_);
    len_ = filled;
    // written_ only grows; note_written ignores smaller ends.
    note_written(filled);
    return {};
}

Result<std::uint64_t> KvCache::next_position() {
    // With capacity 4096, positions 0..4095 are handed out and the next call fails.
    if (len_ >= capacity_) return std::unexpected(VoxCpmError::other("KV cache is full"));
    // The position counts as written before the caller fills it, so a later reuse zeroes it.
    note_written(len_ + 1);
    // Returns the old len, then advances it.
    return len_++;
}

void KvCache::reset() {
    // Leaves written_ alone, so a later take still zeroes everything ever written.
    zero_positions(0, len_);
    len_ = 0;
}

void KvCache::zero_positions(std::uint64_t from, std::uint64_t to) {
    // Empty or inverted ranges do nothing.
    if (from >= to) return;
    c10::InferenceMode inference;
    for (KvPair& pair : layers_) {
        pair.k.narrow(2, dim(from), dim(to - from)).zero_();
        pair.v.narrow(2, dim(from), dim(to - from)).zero_();
    }
}

namespace {

// Free when no other handle shares a tensor with the store and no view shares its memory.
bool is_free(const KvCache& cache) {
    for (const KvPair& pair : cache.layers())
        for (const torch::Tensor* t : {&pair.k, &pair.v})
            if (t->use_count() > 1 || t->storage().use_count() > 1) return false;
    return true;
}

bool has_shape(const KvCache& cache, std::uint64_t layers, const std::vector<std::int64_t>& shape,
               const ComputeDevice& device) {
    // Only the first layer's key tensor is compared, and zero-layer caches never match.
    if (cache.layers().size() != layers || layers == 0) return false;
    const torch::Tensor& k = cache.layers().front().k;
    return k.sizes().vec() == shape && k.device() == device.device && k.scalar_type() == device.dtype;
}

}  // namespace

Result<KvCache> KvCacheStore::take(std::uint64_t layers, std::uint64_t batch, std::uint64_t kv_heads,
                                   std::uint64_t capacity, std::uint64_t head_dim, const ComputeDevice& device) {
    if (auto fits = check_tensor_size({batch, kv_heads, capacity, head_dim}, "the KV cache"); !fits)
        return std::unexpected(fits.error());
    const std::vector<std::int64_t> shape{dim(batch), dim(kv_heads), dim(capacity), dim(head_dim)};
    // One lock covers the search, reuse, pruning and creation.
    std::lock_guard lock(mutex_);
    for (KvCache& kept : kept_) {
        if (!has_shape(kept, layers, shape, device) || !is_free(kept)) continue;
        return guard_library_call("clearing a kept KV cache", [&]() -> Result<KvCache> {
            // Zeroes up to written_, clamped to capacity, because a previous holder may have
            // filled positions beyond the len its copy reports. written_ is then cleared.
            kept.zero_positions(0, std::min(kept.written_->load(std::memory_order_relaxed), kept.capacity_));
            kept.written_->store(0, std::memory_order_relaxed);
            kept.len_ = 0;
            // The returned copy shares tensors and written_ with the kept entry, which stays
            // non-free while that copy lives.
            return kept;
        });
    }
    // A free cache of the matching shape would have been returned above, so every cache erased
    // here has another shape. Their memory is released before the new allocation.
    std::erase_if(kept_, [](const KvCache& kept) { return is_free(kept); });
    auto made = KvCache::create(layers, batch, kv_heads, capacity, head_dim, device);
    // The kept entry shares the new tensors, and the caller's copy makes it non-free until
    // released.
    if (made) kept_.push_back(*made);
    return made;
}

KvCacheStore::TakeFootprint KvCacheStore::footprint_of_take(std::uint64_t layers, std::uint64_t batch,
                                                            std::uint64_t kv_heads, std::uint64_t capacity,
                                                            std::uint64_t head_dim, const ComputeDevice& device) {
    TakeFootprint footprint;
    // An oversized shape reports an allocation with nothing released; take itself fails at the
    // size check instead.
    if (!check_tensor_size({batch, kv_heads, capacity, head_dim}, "the KV cache")) return {.allocates = true};
    const std::vector<std::int64_t> shape{dim(batch), dim(kv_heads), dim(capacity), dim(head_dim)};
    std::lock_guard lock(mutex_);
    for (const KvCache& kept : kept_)
        if (has_shape(kept, layers, shape, device) && is_free(kept)) return footprint;
    footprint.allocates = true;
    for (const KvCache& kept : kept_) {
        if (!is_free(kept)) continue;
        for (const KvPair& pair : kept.layers())
            footprint.released += static_cast<std::uint64_t>(pair.k.nbytes() + pair.v.nbytes());
    }
    return footprint;
}

}  // namespace tessalin
