/*
 * Computes one decoder layer's self-attention in two modes. forward runs the q/k/v projection,
 * then attend splits it into heads (applying rotary rows if given) and gets softmax(q·kᵀ·scale)·v
 * from either the fused attention kernel or attend_sequence; o_proj maps the joined heads back to
 * hidden_size. forward_step handles a single new position: it writes that position's key and value
 * into the caller's cache slot and attends over positions 0..position. Each path prefers the fused
 * kernels when fused_split_handles accepts the projection output. Otherwise it slices with
 * narrow/reshape and uses apply_rotary_pos_emb. Every public entry opens an InferenceMode scope.
 */
#include "minicpm4/attention.hpp"

#include <cmath>
#include <limits>
#include <tuple>

#include <c10/core/InferenceMode.h>
#include <torch/types.h>

#include "kernels/bf16_products.hpp"
#include "kernels/fused_attention.hpp"
#include "kernels/fused_elementwise.hpp"
#include "kernels/fused_rotary.hpp"
#include "kernels/fused_switch.hpp"
#include "minicpm4/primitives.hpp"

namespace tessalin {

namespace {

// Written into masked scores so that softmax gives those keys exactly zero weight.
constexpr double kMinusInfinity = -std::numeric_limits<double>::infinity();

// True at (i, j) exactly when j > i: the later positions query i must not see. Built on the
// host and uploaded.
torch::Tensor causal_mask(std::int64_t queries, std::int64_t keys, const torch::Device& device) {
    // triu(1) keeps the strict upper triangle. With 3 queries and 3 keys, row 0 masks keys 1 and
    // 2, row 1 masks key 2, and row 2 masks nothing. Queries and keys are both taken to start at
    // position 0.
    return torch::ones({queries, keys}, torch::kBool).triu(1).to(device);
}

// Whether the fused split of the q/k/v projection handles it: a handled type, and an even head
// width when rotary rows are applied.
bool fused_split_handles(const torch::Tensor& qkv, const std::optional<RotaryRows>& rows, std::int64_t head_dim) {
    // For example, head_dim 63 with rotary rows takes the slicing path. Without rows, only the
    // enable switch and the type test decide.
    return fused_elementwise_enabled() && fused_elementwise_handles(qkv) && (!rows || head_dim % 2 == 0);
}

}  // namespace

MiniCpmAttention::MiniCpmAttention(const MiniCpm4Config& config, const MiniCpmStackSizes& sizes,
                                   const ComputeDevice& device)
    : TreeModule("MiniCpmAttention"),
      num_heads(config.num_attention_heads),
      num_kv_heads(config.num_key_value_heads),
      head_dim(sizes.head_dim),
      scale(1.0 / std::sqrt(static_cast<double>(sizes.head_dim))),
      q_dim(sizes.q_size),
      kv_dim(sizes.kv_size) {
    // The output columns are laid out as query, then key, then value; attend slices them at q_dim
    // and q_dim + kv_dim.
    qkv_proj = register_module("qkv_proj", std::make_shared<Linear>(config.hidden_size, sizes.qkv_size, false, device));
    o_proj = register_module("o_proj", std::make_shared<Linear>(sizes.q_size, config.hidden_size, false, device));
}

AttentionOutput MiniCpmAttention::forward(const torch::Tensor& x, const std::optional<RotaryRows>& rows,
                                          bool causal) const {
    c10::InferenceMode inference;
    // The returned kv holds the keys and values before o_proj, with the keys already rotated.
    // These are the pairs KvCache::prefill takes.
    AttendedHeads attended = attend(qkv_proj->forward(x), rows, causal);
    return AttentionOutput{o_proj->forward(attended.heads), std::move(attended.kv)};
}

AttendedHeads MiniCpmAttention::attend(const torch::Tensor& qkv, const std::optional<RotaryRows>& rows,
                                       bool causal) const {
    c10::InferenceMode inference;
    const std::int64_t b = qkv.size(0);
    const std::int64_t s = qkv.size(1);
    const std::int64_t heads = dim(num_heads);
    const std::int64_t kv_heads = dim(num_kv_heads);
    const std::int64_t d = dim(head_dim);

    // The fused split writes q, k and v into freshly allocated head-major tensors [B, heads, S, d]
    // and applies rotation in the same call. When there are no rows, cos and sin are passed as
    // undefined tensors.
    if (fused_split_handles(qkv, rows, d)) {
        const auto options = qkv.options();
        torch::Tensor q = torch::empty({b, heads, s, d}, options);
        torch::Tensor k = torch::empty({b, kv_heads, s, d}, options);
        torch::Tensor v = torch::empty({b, kv_heads, s, d}, options);
        fused_split_heads(qkv, HeadCounts{heads, kv_heads, d}, rows ? rows->cos : torch::Tensor(),
                          rows ? rows->sin : torch::Tensor(), q, k, v);
        // Sequences longer than the fused kernel's query limit keep the fused split but attend
        // through attend_sequence.
        if (s <= kFusedAttentionMaxQueries) {
            // The undefined tensor means no padding mask, so only the causal flag applies.
            torch::Tensor o = fused_attention(q, k, v, scale, AttentionMasking{causal, torch::Tensor()});
            return AttendedHeads{std::move(o), KvPair{std::move(k), std::move(v)}};
        }
        return attend_sequence(q, k, v, causal);
    }
    // Column layout example: with 16 heads, 2 kv heads and d 64, q is columns 0..1023, k is
    // 1024..1151 and v is 1152..1279. The transpose gives [B, heads, S, d] views.
    torch::Tensor q = qkv.narrow(-1, 0, dim(q_dim)).reshape({b, s, heads, d}).transpose(1, 2);
    torch::Tensor k = qkv.narrow(-1, dim(q_dim), dim(kv_dim)).reshape({b, s, kv_heads, d}).transpose(1, 2);
    torch::Tensor v = qkv.narrow(-1, dim(q_dim + kv_dim), dim(kv_dim)).reshape({b, s, kv_heads, d}).transpose(1, 2);
    if (rows) std::tie(q, k) = apply_rotary_pos_emb(q, k, rows->cos, rows->sin);
    return attend_sequence(q, k, v, causal);
}

AttendedHeads MiniCpmAttention::attend_sequence(const torch::Tensor& q, const torch::Tensor& k,
                                                  const torch::Tensor& v, bool causal) const {
    const std::int64_t b = q.size(0);
    const std::int64_t s = q.size(2);
    const std::int64_t heads = dim(num_heads);
    const std::int64_t kv_heads = dim(num_kv_heads);
    const std::int64_t d = dim(head_dim);
    // The number of query heads sharing each key/value head; for example, 16 and 2 give 8.
    const std::uint64_t n_rep = num_heads / num_kv_heads;
    torch::Tensor o;
    // The causal mask is laid out per query head, so this branch expands keys and values to
    // num_heads, giving scores of shape [B, heads, S, S].
    if (causal || n_rep < 2) {
        const torch::Tensor keys = repeat_kv(k, n_rep);
        const torch::Tensor values = repeat_kv(v, n_rep);
        torch::Tensor scores = kernels::matmul(q, keys.transpose(-2, -1)) * scale;
        if (causal) {
            const std::int64_t queries = q.size(2);
            const std::int64_t key_count = keys.size(2);
            const torch::Tensor mask = causal_mask(queries, key_count, q.device()).reshape({1, 1, queries, key_count});
            // The [1, 1, S, S] mask broadcasts over batch and heads.
            scores = scores.masked_fill(mask.expand_as(scores), kMinusInfinity);
        }
        o = kernels::matmul(torch::softmax(scores, -1), values);
    } else {
        // Query head g*n_rep + r at position t is row r*S + t of key/value group g.
        const std::int64_t rep = dim(n_rep);
        // Non-causal attention needs no per-row mask, so all rep query heads of a group can share
        // one product. Example with rep 8 and S 10: head 2*8+3 = 19 at t 4 becomes row 3*10+4 = 34
        // of group 2.
        const torch::Tensor grouped = q.reshape({b, kv_heads, rep * s, d});
        const torch::Tensor scores = kernels::matmul(grouped, k.transpose(-2, -1)) * scale;
        // Reshaping [B, kv_heads, rep*S, d] back to [B, heads, S, d] inverts the row mapping
        // above.
        o = kernels::matmul(torch::softmax(scores, -1), v).reshape({b, heads, s, d});
    }
    // Heads are joined to [B, S, heads*d]. The returned k and v are the unexpanded ones, kv_heads
    // wide.
    return AttendedHeads{o.transpose(1, 2).reshape({b, s, heads * d}), KvPair{k, v}};
}

torch::Tensor MiniCpmAttention::forward_step(const torch::Tensor& x, const std::optional<RotaryRows>& rows,
                                             KvPair& slot, std::uint64_t position,
                                             const std::optional<torch::Tensor>& mask) const {
    c10::InferenceMode inference;
    const std::int64_t b = x.size(0);
    const std::int64_t heads = dim(num_heads);
    const std::int64_t kv_heads = dim(num_kv_heads);
    const std::int64_t d = dim(head_dim);
    const std::int64_t p = dim(position);

    const torch::Tensor qkv = qkv_proj->forward(x);
    // The fused path writes straight into cache views, so the cache tensors must share qkv's
    // element type and have unit stride along head_dim.
    const bool cache_fits = slot.k.scalar_type() == qkv.scalar_type() && slot.v.scalar_type() == qkv.scalar_type() &&
                            slot.k.stride(3) == 1 && slot.v.stride(3) == 1;
    if (cache_fits && fused_split_handles(qkv, rows, d)) {
        // The new key and value go straight into the cache.
        torch::Tensor q = torch::empty({b, heads, 1, d}, qkv.options());
        // These views of position p alias the cache, so the kernel's writes land in slot. p must
        // be below the cache capacity.
        torch::Tensor k = slot.k.narrow(2, p, 1);
        torch::Tensor v = slot.v.narrow(2, p, 1);
        // Reshaping to [B, 1, ...] treats the step as a sequence of length 1.
        fused_split_heads(qkv.reshape({b, 1, -1}), HeadCounts{heads, kv_heads, d}, rows ? rows->cos : torch::Tensor(),
                          rows ? rows->sin : torch::Tensor(), q, k, v);
        // Causal masking is off because the single query is the newest position, and every key
        // 0..p is at or before it. The optional mask removes padded positions.
        const AttentionMasking masking{false, mask ? *mask : torch::Tensor()};
        const torch::Tensor o =
            fused_attention(q, slot.k.narrow(2, 0, p + 1), slot.v.narrow(2, 0, p + 1), scale, masking);
        return o_proj->forward(o.reshape({b, heads * d}));
    }
    torch::Tensor q = qkv.narrow(-1, 0, dim(q_dim)).reshape({b, 1, heads, d}).transpose(1, 2);
    torch::Tensor k = qkv.narrow(-1, dim(q_dim), dim(kv_dim)).reshape({b, 1, kv_heads, d}).transpose(1, 2);
    torch::Tensor v = qkv.narrow(-1, dim(q_dim + kv_dim), dim(kv_dim)).reshape({b, 1, kv_heads, d}).transpose(1, 2);
    if (rows) std::tie(q, k) = apply_rotary_pos_emb(q, k, rows->cos, rows->sin);

    // The new key and value are stored before keys 0..p are read, so the position attends to
    // itself.
    slot.k.narrow(2, p, 1).copy_(k);
    slot.v.narrow(2, p, 1).copy_(v);
    const torch::Tensor keys = slot.k.narrow(2, 0, p + 1);
    const torch::Tensor values = slot.v.narrow(2, 0, p + 1);

    // Query head g*n_rep + r becomes row r of key/value group g.
    const std::int64_t rep = dim(num_heads / num_kv_heads);
    const torch::Tensor grouped = q.reshape({b, kv_heads, rep, d});
    torch::Tensor scores = kernels::matmul(grouped, keys.transpose(-2, -1)) * scale;
    if (mask) {
        // The mask [B, W] is cut to the first B rows and p+1 columns, so W must be at least p+1.
        // It is then shaped to broadcast over groups and rows.
        const torch::Tensor hidden = mask->narrow(0, 0, b).narrow(1, 0, p + 1).reshape({b, 1, 1, p + 1});
        scores = scores.masked_fill(hidden.expand_as(scores), kMinusInfinity);
    }
    // The result [B, kv_heads, rep, d] flattens to head order g*rep + r, matching o_proj's input.
    const torch::Tensor o = kernels::matmul(torch::softmax(scores, -1), values).reshape({b, heads * d});
    return o_proj->forward(o);
}

}  // namespace tessalin
