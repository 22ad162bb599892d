#pragma once

// One MiniCPM4 transformer stack: optional token embedding, decoder layers with fused q/k/v
// and fused gate/up projections, RMS norms, the final norm and the LongRoPE tables.
// Fields are registered in declaration order, so the registered names are the tensor names
// (`layers.3.self_attn.qkv_proj.weight`).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <torch/nn/module.h>
#include <torch/nn/modules/container/modulelist.h>

#include "config/config.hpp"
#include "error/voxcpm_error.hpp"
#include "minicpm4/attention.hpp"
#include "minicpm4/decoder_layer.hpp"
#include "minicpm4/kv_cache.hpp"
#include "minicpm4/layers.hpp"
#include "minicpm4/mlp.hpp"
#include "minicpm4/rms_norm.hpp"
#include "minicpm4/rope.hpp"
#include "minicpm4/stack_sizes.hpp"
#include "minicpm4/tree_module.hpp"
#include "tensor/compute_device.hpp"

namespace tessalin {

// The result of a full-sequence pass.
struct MiniCpmOutput {
    torch::Tensor hidden;     // [B, S, hidden_size], after the final norm
    std::vector<KvPair> kv;  // per layer, in order: keys after the rotary embedding and values,
                              // [B, num_kv_heads, S, head_dim], not expanded to the query heads
};

class MiniCpmModel : public TreeModule {
public:
    // Builds a stack (MiniCpmModel::new). `label` names the configuration in error texts.
    static Result<std::shared_ptr<MiniCpmModel>> create(MiniCpm4Config config, const ComputeDevice& device,
                                                        std::string_view label = "lm_config");

    // Use `create`; the sizes must come from check_stack_config(config).
    MiniCpmModel(MiniCpm4Config config, const MiniCpmStackSizes& sizes, const ComputeDevice& device);

    // Runs the stack over x [B, S, hidden_size] (input vectors, already embedded): causally
    // (each position sees itself and the earlier ones) or with every position seeing every
    // other. Rotary positions are 0..S-1. Fails for an input of another shape and for S
    // beyond the rotary tables.
    Result<MiniCpmOutput> forward(torch::Tensor x, bool causal) const;

    // Runs the stack for one new position of every sequence: x [B, hidden_size] at `position`
    // (the same for all rows). Writes each layer's key and value into `cache_layers` at that
    // position and attends over positions 0..position, leaving out those `mask` [B, W]
    // (W > position, boolean) marks true. Returns [B, hidden_size] after the final norm. Fails,
    // before any write, for a wrong input or cache shape, a mask narrower than position + 1,
    // and a position at or beyond the cache capacity or the rotary tables.
    Result<torch::Tensor> forward_step(torch::Tensor x, std::uint64_t position, std::span<KvPair> cache_layers,
                                       const std::optional<torch::Tensor>& mask = std::nullopt) const;

    // Layer i of `layers`, typed.
    MiniCpmDecoderLayer& layer(std::size_t i) const { return *typed_layers_.at(i); }

    std::shared_ptr<Embedding> embed_tokens;  // null when vocab_size is 0
    torch::nn::ModuleList layers;             // MiniCpmDecoderLayer, num_hidden_layers entries
    std::shared_ptr<MiniCpmRmsNorm> norm;
    std::shared_ptr<MiniCpmLongRope> rope;  // null when no_rope is set
    MiniCpm4Config config;

private:
    Result<void> check_step(const torch::Tensor& x, std::uint64_t position, std::span<KvPair> cache_layers,
                            const std::optional<torch::Tensor>& mask) const;

    std::vector<std::shared_ptr<MiniCpmDecoderLayer>> typed_layers_;
};

}  // namespace tessalin
