#pragma once

// One MiniCPM4 transformer stack: optional token embedding, decoder layers with fused q/k/v
// and fused gate/up projections, RMS norms, the final norm and the LongRoPE tables.
// Fields are registered in declaration order, so the registered names are the tensor names
// (`layers.3.self_attn.qkv_proj.weight`).

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <torch/nn/module.h>
#include <torch/nn/modules/container/modulelist.h>

#include "config/config.hpp"
#include "error/voxcpm_error.hpp"
#include "minicpm4/layers.hpp"
#include "minicpm4/rope.hpp"
#include "minicpm4/tree_module.hpp"
#include "tensor/compute_device.hpp"

namespace tessalin {

// The sizes of one stack, checked against the limits the forward passes rely on.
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

class MiniCpmRmsNorm : public TreeModule {
public:
    MiniCpmRmsNorm(std::uint64_t hidden_size, double eps, const ComputeDevice& device);

    torch::Tensor weight;  // [hidden_size], ones
    double eps;
};

class MiniCpmAttention : public TreeModule {
public:
    MiniCpmAttention(const MiniCpm4Config& config, const MiniCpmStackSizes& sizes, const ComputeDevice& device);

    std::shared_ptr<Linear> qkv_proj;  // hidden_size -> q_size + 2*kv_size, no bias; query, key, value parts
    std::shared_ptr<Linear> o_proj;    // q_size -> hidden_size, no bias
    std::uint64_t num_heads;
    std::uint64_t num_kv_heads;
    std::uint64_t head_dim;
    double scale;  // 1/sqrt(head_dim)
    std::uint64_t q_size;
    std::uint64_t kv_size;
};

class MiniCpmMlp : public TreeModule {
public:
    MiniCpmMlp(const MiniCpm4Config& config, const ComputeDevice& device);

    std::shared_ptr<Linear> gate_up_proj;  // hidden_size -> 2*intermediate_size, no bias; gate part first
    std::shared_ptr<Linear> down_proj;     // intermediate_size -> hidden_size, no bias
    std::uint64_t intermediate_size;
};

class MiniCpmDecoderLayer : public TreeModule {
public:
    MiniCpmDecoderLayer(const MiniCpm4Config& config, const MiniCpmStackSizes& sizes,
                        std::optional<double> residual_scale, const ComputeDevice& device);

    std::shared_ptr<MiniCpmAttention> self_attn;
    std::shared_ptr<MiniCpmMlp> mlp;
    std::shared_ptr<MiniCpmRmsNorm> input_layernorm;
    std::shared_ptr<MiniCpmRmsNorm> post_attention_layernorm;
    // scale_depth / sqrt(num_hidden_layers) when use_mup is set: the factor of each sub-block's
    // output before it is added to the residual.
    std::optional<double> residual_scale;
};

class MiniCpmModel : public TreeModule {
public:
    // Builds a stack (MiniCpmModel::new). `label` names the configuration in error texts.
    static Result<std::shared_ptr<MiniCpmModel>> create(MiniCpm4Config config, const ComputeDevice& device,
                                                        std::string_view label = "lm_config");

    // Use `create`; the sizes must come from check_stack_config(config).
    MiniCpmModel(MiniCpm4Config config, const MiniCpmStackSizes& sizes, const ComputeDevice& device);

    // Layer i of `layers`, typed.
    MiniCpmDecoderLayer& layer(std::size_t i) const { return *typed_layers_.at(i); }

    std::shared_ptr<Embedding> embed_tokens;  // null when vocab_size is 0
    torch::nn::ModuleList layers;             // MiniCpmDecoderLayer, num_hidden_layers entries
    std::shared_ptr<MiniCpmRmsNorm> norm;
    std::shared_ptr<MiniCpmLongRope> rope;  // null when no_rope is set
    MiniCpm4Config config;

private:
    std::vector<std::shared_ptr<MiniCpmDecoderLayer>> typed_layers_;
};

}  // namespace tessalin
