#include "minicpm4/minicpm_model.hpp"

#include <cmath>
#include <string>

#include <fmt/format.h>
#include <torch/torch.h>

#include "error/guard.hpp"
#include "minicpm4/size_check.hpp"

namespace tessalin {

Result<MiniCpmStackSizes> check_stack_config(const MiniCpm4Config& config, std::string_view label) {
    auto invalid = [&](const std::string& text) -> Result<MiniCpmStackSizes> {
        return std::unexpected(VoxCpmError::invalid_config(fmt::format("{}: {}", label, text)));
    };
    if (config.num_attention_heads == 0) return invalid("num_attention_heads must be at least 1");
    if (config.num_key_value_heads == 0) return invalid("num_key_value_heads must be at least 1");
    if (config.num_attention_heads % config.num_key_value_heads != 0) {
        return invalid(fmt::format("num_attention_heads ({}) must be a multiple of num_key_value_heads ({})",
                                   config.num_attention_heads, config.num_key_value_heads));
    }

    MiniCpmStackSizes sizes;
    sizes.head_dim = config.head_dim();
    auto what = [&](std::string_view part) { return fmt::format("{}: {}", label, part); };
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
        if (select_rope_factors(config).size() != sizes.head_dim / 2) {
            return std::unexpected(VoxCpmError::invalid_config("rope_scaling factor length must equal head_dim/2"));
        }
        if (sizes.head_dim % 2 != 0) {
            return invalid(fmt::format("head_dim ({}) must be even for rotary embedding", sizes.head_dim));
        }
        auto tables = check_tensor_size({config.max_position_embeddings, sizes.head_dim}, what("rotary tables"));
        if (!tables) return std::unexpected(tables.error());
    }
    return sizes;
}

MiniCpmRmsNorm::MiniCpmRmsNorm(std::uint64_t hidden_size, double eps_, const ComputeDevice& device)
    : TreeModule("MiniCpmRmsNorm"), eps(eps_) {
    weight = add_initialized_parameter("weight", {dim(hidden_size)}, device, ParameterInitializer::ones());
}

MiniCpmAttention::MiniCpmAttention(const MiniCpm4Config& config, const MiniCpmStackSizes& sizes,
                                   const ComputeDevice& device)
    : TreeModule("MiniCpmAttention"),
      num_heads(config.num_attention_heads),
      num_kv_heads(config.num_key_value_heads),
      head_dim(sizes.head_dim),
      scale(1.0 / std::sqrt(static_cast<double>(sizes.head_dim))),
      q_size(sizes.q_size),
      kv_size(sizes.kv_size) {
    qkv_proj = register_module("qkv_proj", std::make_shared<Linear>(config.hidden_size, sizes.qkv_size, false, device));
    o_proj = register_module("o_proj", std::make_shared<Linear>(sizes.q_size, config.hidden_size, false, device));
}

MiniCpmMlp::MiniCpmMlp(const MiniCpm4Config& config, const ComputeDevice& device)
    : TreeModule("MiniCpmMlp"), intermediate_size(config.intermediate_size) {
    gate_up_proj = register_module(
        "gate_up_proj", std::make_shared<Linear>(config.hidden_size, 2 * config.intermediate_size, false, device));
    down_proj = register_module(
        "down_proj", std::make_shared<Linear>(config.intermediate_size, config.hidden_size, false, device));
}

MiniCpmDecoderLayer::MiniCpmDecoderLayer(const MiniCpm4Config& config, const MiniCpmStackSizes& sizes,
                                         std::optional<double> residual_scale_, const ComputeDevice& device)
    : TreeModule("MiniCpmDecoderLayer"), residual_scale(residual_scale_) {
    const double eps = static_cast<double>(config.rms_norm_eps);
    self_attn = register_module("self_attn", std::make_shared<MiniCpmAttention>(config, sizes, device));
    mlp = register_module("mlp", std::make_shared<MiniCpmMlp>(config, device));
    input_layernorm = register_module("input_layernorm", std::make_shared<MiniCpmRmsNorm>(config.hidden_size, eps, device));
    post_attention_layernorm =
        register_module("post_attention_layernorm", std::make_shared<MiniCpmRmsNorm>(config.hidden_size, eps, device));
}

Result<std::shared_ptr<MiniCpmModel>> MiniCpmModel::create(MiniCpm4Config config, const ComputeDevice& device,
                                                           std::string_view label) {
    auto sizes = check_stack_config(config, label);
    if (!sizes) return std::unexpected(sizes.error());
    return guard_library_call("building a MiniCPM4 stack", [&]() -> Result<std::shared_ptr<MiniCpmModel>> {
        return std::make_shared<MiniCpmModel>(std::move(config), *sizes, device);
    });
}

MiniCpmModel::MiniCpmModel(MiniCpm4Config config_, const MiniCpmStackSizes& sizes, const ComputeDevice& device)
    : TreeModule("MiniCpmModel"), config(std::move(config_)) {
    if (config.vocab_size > 0) {
        embed_tokens = register_module("embed_tokens",
                                       std::make_shared<Embedding>(config.vocab_size, config.hidden_size, device));
    }
    std::optional<double> residual_scale;
    if (config.use_mup && config.num_hidden_layers > 0) {
        residual_scale = static_cast<double>(config.scale_depth) /
                         std::sqrt(static_cast<double>(config.num_hidden_layers));
    }
    layers = register_module("layers", torch::nn::ModuleList());
    typed_layers_.reserve(config.num_hidden_layers);
    for (std::uint64_t i = 0; i < config.num_hidden_layers; ++i) {
        auto layer = std::make_shared<MiniCpmDecoderLayer>(config, sizes, residual_scale, device);
        layers->push_back(layer);
        typed_layers_.push_back(std::move(layer));
    }
    norm = register_module("norm",
                           std::make_shared<MiniCpmRmsNorm>(config.hidden_size, static_cast<double>(config.rms_norm_eps), device));
    if (!config.no_rope) {
        rope = register_module("rope", std::make_shared<MiniCpmLongRope>(long_rope_settings(config, sizes.head_dim), device));
    }
}

}  // namespace tessalin
