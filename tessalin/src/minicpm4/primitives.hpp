#pragma once

// The small numeric steps of the MiniCPM4 stacks: rotary embedding of queries and keys, the
// grouped-query expansion of keys and values, and the SiLU activation. Rotary embedding and
// SiLU compute in f32 and cast the result back once; the others only move data.

#include <cstdint>
#include <utility>

#include <torch/types.h>

namespace tessalin {

// cat(-x2, x1) over the last dimension, where x1 and x2 are its first and second halves.
torch::Tensor rotate_half(torch::Tensor x);

// q [B, Hq, n, d], k [B, Hk, n, d], cos and sin rows [n, d] (f32): (q*cos + rotate_half(q)*sin,
// k*cos + rotate_half(k)*sin), both in q's float type.
std::pair<torch::Tensor, torch::Tensor> apply_rotary_pos_emb(torch::Tensor q, torch::Tensor k, torch::Tensor cos,
                                                             torch::Tensor sin);

// x [B, kv, S, d] -> [B, kv*n_rep, S, d]; head j of the result is head j / n_rep of x. With
// n_rep 1, x itself.
torch::Tensor repeat_kv(torch::Tensor x, std::uint64_t n_rep);

// x * sigmoid(x) in f32, cast back to x's float type; any rank.
torch::Tensor silu(torch::Tensor x);

}  // namespace tessalin
