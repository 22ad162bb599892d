#pragma once

// Scaled dot-product attention for few queries (a decode step, the short rows of the LocDiT
// stack), head by head in f32 without expanding the key/value heads or copying the inputs.

#include <cstdint>
#include <optional>

#include <torch/types.h>

namespace tessalin {

struct AttentionMasking {
    bool causal = false;         // key j is hidden from query i when j > i
    torch::Tensor padding;       // undefined, or boolean [>= B, >= keys]: true hides key j of row b
};

// q [B, Hq, Sq, d], k and v [B, Hkv, Sk, d] of one handled type, each with unit last stride
// (other strides free); Hq a multiple of Hkv, query head h reading key/value head h / (Hq/Hkv).
// Returns [B, Sq, Hq*d] in q's type, the heads side by side: softmax(q k^T * scale) v with the
// hidden keys at -inf. Scores, scaled scores and probabilities are rounded to the element type
// like the separate libtorch steps; the sums run in f32. A query that sees no key gets NaN.
torch::Tensor fused_attention(const torch::Tensor& q, const torch::Tensor& k, const torch::Tensor& v, double scale,
                              const AttentionMasking& masking);

// The largest query count the fused attention is meant for; longer sequences go through the
// tensor library's batched matrix products.
constexpr std::int64_t kFusedAttentionMaxQueries = 64;

}  // namespace tessalin
