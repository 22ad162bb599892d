#pragma once

// The split of a fused q/k/v projection into heads, with the rotary embedding of the queries
// and keys applied on the way, in one pass.

#include <cstdint>

#include <torch/types.h>

namespace tessalin {

struct HeadCounts {
    std::int64_t heads = 0;     // query heads
    std::int64_t kv_heads = 0;  // key/value heads
    std::int64_t head_dim = 0;  // even when rotary rows are given
};

// qkv [B, S, (heads + 2*kv_heads) * head_dim] of a handled type (query, key, value parts).
// Writes the query heads into q [B, heads, S, head_dim] and the key and value heads into k and
// v [B, kv_heads, S, head_dim]: tensors of qkv's type whose last dimension has unit stride (views
// of a cache are fine). With rotary rows cos and sin [S, head_dim] (f32), queries and keys
// become x*cos + rotate_half(x)*sin in f32, rounded once; with undefined rows they are copied.
void fused_split_heads(const torch::Tensor& qkv, const HeadCounts& counts, const torch::Tensor& cos,
                       const torch::Tensor& sin, torch::Tensor& q, torch::Tensor& k, torch::Tensor& v);

}  // namespace tessalin
