#pragma once

// The key/value cache of one MiniCPM4 stack during generation: per decoder layer a pair of
// tensors [B, num_kv_heads, capacity, head_dim] allocated once, and the number of positions
// filled. The full-sequence pass fills the first positions (prefill); each decode step then
// writes one more position in place.

#include <cstdint>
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
    KvCache(std::vector<KvPair> layers, std::uint64_t capacity) : layers_(std::move(layers)), capacity_(capacity) {}

    void zero_positions(std::uint64_t from, std::uint64_t to);

    std::vector<KvPair> layers_;
    std::uint64_t len_ = 0;
    std::uint64_t capacity_ = 0;
};

}  // namespace tessalin
