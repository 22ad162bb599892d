#pragma once

// Self-attention of a MiniCPM4 decoder layer: the fused q/k/v projection, rotary embedding,
// scaled dot-product attention and the output projection, over a whole sequence or over one
// new position against the key/value cache.

#include <cstdint>
#include <memory>
#include <optional>

#include <torch/nn/module.h>

#include "config/config.hpp"
#include "minicpm4/kv_cache.hpp"
#include "minicpm4/layers.hpp"
#include "minicpm4/rope.hpp"
#include "minicpm4/stack_sizes.hpp"
#include "minicpm4/tree_module.hpp"
#include "tensor/compute_device.hpp"

namespace tessalin {

// The result of attention over a whole sequence.
struct AttentionOutput {
    torch::Tensor output;  // [B, S, hidden_size], after o_proj
    KvPair kv;             // keys (rotated when rows were given) and values, [B, num_kv_heads, S, head_dim]
};

// The attention over a whole sequence before o_proj.
struct AttendedHeads {
    torch::Tensor heads;  // [B, S, q_dim]: the heads' outputs side by side
    KvPair kv;            // as in AttentionOutput
};

class MiniCpmAttention : public TreeModule {
public:
    MiniCpmAttention(const MiniCpm4Config& config, const MiniCpmStackSizes& sizes, const ComputeDevice& device);

    // x [B, S, hidden_size] (the normed layer input); `rows` the rotary rows of positions
    // 0..S-1, none for a stack without rotary tables. Causal attention masks every later
    // position and expands the keys and values to the query heads; non-causal attention with
    // grouped heads works on the key/value heads directly.
    AttentionOutput forward(const torch::Tensor& x, const std::optional<RotaryRows>& rows, bool causal) const;
    // The attention of forward from the q/k/v projection's output qkv [B, S, q_dim + 2 kv_dim],
    // before o_proj.
    AttendedHeads attend(const torch::Tensor& qkv, const std::optional<RotaryRows>& rows, bool causal) const;

    // x [B, hidden_size] at `position`: writes its key and value into `slot` (the layer's cache
    // tensors) at that position and attends over positions 0..position, leaving out those
    // `mask` [B, W] marks true. `rows` are the rotary rows of `position`. Returns [B, hidden_size].
    torch::Tensor forward_step(const torch::Tensor& x, const std::optional<RotaryRows>& rows, KvPair& slot,
                               std::uint64_t position, const std::optional<torch::Tensor>& mask) const;

private:
    // Attention over whole sequences of queries q [B, heads, S, d] and keys and values
    // [B, kv_heads, S, d] with the tensor library's batched products.
    AttendedHeads attend_sequence(const torch::Tensor& q, const torch::Tensor& k, const torch::Tensor& v,
                                    bool causal) const;

public:
    std::shared_ptr<Linear> qkv_proj;  // hidden_size -> q_dim + 2*kv_dim, no bias; query, key, value parts
    std::shared_ptr<Linear> o_proj;    // q_dim -> hidden_size, no bias
    std::uint64_t num_heads;
    std::uint64_t num_kv_heads;
    std::uint64_t head_dim;
    double scale;  // 1/sqrt(head_dim)
    std::uint64_t q_dim;   // num_heads * head_dim
    std::uint64_t kv_dim;  // num_kv_heads * head_dim
};

}  // namespace tessalin
