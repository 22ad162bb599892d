#pragma once

// The tensor sizes of one MiniCPM4 stack, derived from its configuration and checked against
// the limits that building the stack and its forward passes rely on.

#include <cstdint>
#include <string_view>

#include "config/config.hpp"
#include "error/voxcpm_error.hpp"

namespace tessalin {

struct MiniCpmStackSizes {
    std::uint64_t head_dim = 0;
    std::uint64_t q_size = 0;    // num_attention_heads * head_dim
    std::uint64_t kv_size = 0;   // num_key_value_heads * head_dim
    std::uint64_t qkv_size = 0;  // q_size + 2 * kv_size
    std::uint64_t gate_up_size = 0;  // 2 * intermediate_size
};

// Checks that `config` can be built into a stack and returns its sizes, or InvalidConfig.
// `label` names the configuration in the error texts of its own checks (e.g. "lm_config").
Result<MiniCpmStackSizes> check_stack_config(const MiniCpm4Config& config, std::string_view label);

}  // namespace tessalin
