/*
 * Validates one MiniCPM4 stack configuration and derives its projection widths. Head counts are
 * checked first, then the checked products and sums for the q, k/v and gate/up widths, then the
 * byte size of each weight shape. Last, unless rope is off, it checks the rotary factor count,
 * head_dim parity and rotary table size. Each failure returns InvalidConfig at once, so a returned
 * MiniCpmStackSizes has every field filled.
 */
#include "minicpm4/stack_sizes.hpp"

#include <string>

#include <fmt/format.h>

#include "minicpm4/rope.hpp"
#include "minicpm4/size_check.hpp"

namespace tessalin {

Result<MiniCpmStackSizes> check_stack_config(const MiniCpm4Config& config, std::string_view label) {
    auto invalid = [&](const std::string& text) -> Result<MiniCpmStackSizes> {
        return std::unexpected(VoxCpmError::invalid_config(fmt::format("{}: {}", label, text)));
    };
    // Both head counts must be nonzero before the modulo below, which would otherwise divide by
    // zero.
    if (config.num_attention_heads == 0) return invalid("num_attention_heads must be at least 1");
    if (config.num_key_value_heads == 0) return invalid("num_key_value_heads must be at least 1");
    if (config.num_attention_heads % config.num_key_value_heads != 0) {
        return invalid(fmt::format("num_attention_heads ({}) must be a multiple of num_key_value_heads ({})",
                                   config.num_attention_heads, config.num_key_value_heads));
    }

    MiniCpmStackSizes sizes;
    sizes.head_dim = config.head_dim();
    auto what = [&](std::string_view part) { return fmt::format("{}: {}", label, part); };
    // The order is required: kv_size must exist before it is doubled, and qkv_size adds q_size to
    // 2 * kv_size. For example, 32 heads, 8 kv heads and head_dim 128 give q 4096, kv 1024 and qkv
    // 4096 + 2048 = 6144.
    auto q_size = checked_mul(config.num_attention_heads, sizes.head_dim, what("num_attention_heads * head_dim"));
    if (!q_size) return std::unexpected(q_size.error());
    auto kv_size = checked_mul(config.num_key_value_heads, sizes.head_dim, what("num_key_value_heads * head_dim"));
    if (!kv_size) return std::unexpected(kv_size.error());
    auto both_kv = checked_mul(*kv_size, 2, what("the q/k/v projection width"));
    if (!both_kv) return std::unexpected(both_kv.error());
    auto qkv_size = checked_add(*q_size, *both_kv, what("the q/k/v projection width"));
    if (!qkv_size) return std::unexpected(qkv_size.error());
    auto gate_up_size = checked_mul(config.intermediate_size, 2, what("the gate/up projection width"));
    if (!gate_up_size) return std::unexpected(gate_up_size.error());
    sizes.q_size = *q_size;
    sizes.kv_size = *kv_size;
    sizes.qkv_size = *qkv_size;
    sizes.gate_up_size = *gate_up_size;

    const std::uint64_t hidden = config.hidden_size;
    // Each listed weight shape is checked at 8 bytes per element. The first failure returns, with
    // its text prefixed by label.
    for (const TensorSizeCheck& check : std::initializer_list<TensorSizeCheck>{
             TensorSizeCheck{{config.vocab_size, hidden}, "embed_tokens"},
             TensorSizeCheck{{sizes.qkv_size, hidden}, "qkv_proj"},
             TensorSizeCheck{{hidden, sizes.q_size}, "o_proj"},
             TensorSizeCheck{{sizes.gate_up_size, hidden}, "gate_up_proj"},
             TensorSizeCheck{{hidden, config.intermediate_size}, "down_proj"},
         }) {
        if (auto fits = check_tensor_size(check.dims, what(check.what)); !fits) return std::unexpected(fits.error());
    }

    if (!config.no_rope) {
        // The factor count is compared before the parity test. An odd head_dim therefore fails
        // here whenever the factor count differs from head_dim/2 rounded down. This message is
        // built without the label prefix that invalid() adds.
        if (select_rope_factors(config).size() != sizes.head_dim / 2) {
            return std::unexpected(VoxCpmError::invalid_config("rope_scaling factor length must equal head_dim/2"));
        }
        if (sizes.head_dim % 2 != 0) {
            return invalid(fmt::format("head_dim ({}) must be even for rotary embedding", sizes.head_dim));
        }
        // The rotary tables are checked as max_position_embeddings rows of head_dim values.
        auto tables = check_tensor_size({config.max_position_embeddings, sizes.head_dim}, what("rotary tables"));
        if (!tables) return std::unexpected(tables.error());
    }
    return sizes;
}

}  // namespace tessalin
