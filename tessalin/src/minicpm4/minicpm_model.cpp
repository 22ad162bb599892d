/*
 * Builds and runs one MiniCPM4 stack. create checks the configuration's sizes before anything is
 * built, then constructs under guard_library_call, so a bad configuration comes back as an error
 * value. forward sends a whole sequence through every decoder layer and returns the final-normed
 * hidden state together with each layer's keys and values. forward_step advances one position. It
 * relies on check_step to validate every shape and bound before any layer writes into the caller's
 * cache. Both narrow the rotary tables to the rows they need and hand those rows to every layer,
 * so positions are checked against the table size first.
 */
#include "minicpm4/minicpm_model.hpp"

#include <cmath>
#include <string>

#include <c10/core/InferenceMode.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <torch/nn/modules/container/modulelist.h>

#include "error/guard.hpp"
#include "minicpm4/size_check.hpp"

namespace tessalin {

Result<std::shared_ptr<MiniCpmModel>> MiniCpmModel::create(MiniCpm4Config config, const ComputeDevice& device,
                                                           std::string_view label) {
    // The constructor requires sizes from check_stack_config; an error here returns before any
    // tensor is allocated.
    auto sizes = check_stack_config(config, label);
    if (!sizes) return std::unexpected(sizes.error());
    // Exceptions thrown by the tensor library during construction become a Result error carrying
    // this text.
    return guard_library_call("building a MiniCPM4 stack", [&]() -> Result<std::shared_ptr<MiniCpmModel>> {
        return std::make_shared<MiniCpmModel>(std::move(config), *sizes, device);
    });
}

MiniCpmModel::MiniCpmModel(MiniCpm4Config config_, const MiniCpmStackSizes& sizes, const ComputeDevice& device)
    : TreeModule("MiniCpmModel"), config(std::move(config_)) {
    // With vocab_size 0 the stack only takes already-embedded input, and embed_tokens stays null.
    if (config.vocab_size > 0) {
        embed_tokens = register_module("embed_tokens",
                                       std::make_shared<Embedding>(config.vocab_size, config.hidden_size, device));
    }
    // Under muP each layer gets residual_scale = scale_depth / sqrt(num_hidden_layers); for
    // example 1.4 over 16 layers gives 0.35. The layer-count test avoids dividing by zero, and
    // without muP the layers get no scale.
    std::optional<double> residual_scale;
    if (config.use_mup && config.num_hidden_layers > 0) {
        residual_scale = static_cast<double>(config.scale_depth) /
                         std::sqrt(static_cast<double>(config.num_hidden_layers));
    }
    // layers holds the modules for registration and naming (layers.i...), and typed_layers_ keeps
    // the same pointers typed. Both are filled in one loop, so index i refers to the same layer in
    // each.
    layers = register_module("layers", torch::nn::ModuleList());
    typed_layers_.reserve(config.num_hidden_layers);
    for (std::uint64_t i = 0; i < config.num_hidden_layers; ++i) {
        auto layer = std::make_shared<MiniCpmDecoderLayer>(config, sizes, residual_scale, device);
        layers->push_back(layer);
        typed_layers_.push_back(std::move(layer));
    }
    norm = register_module("norm",
                           std::make_shared<MiniCpmRmsNorm>(config.hidden_size, static_cast<double>(config.rms_norm_eps), device));
    // Without rope, rows stay unset in forward and forward_step, and the layers receive no rotary
    // rows.
    if (!config.no_rope) {
        rope = register_module("rope", std::make_shared<MiniCpmLongRope>(long_rope_settings(config, sizes.head_dim), device));
    }
}

namespace {

// Formats a shape for error texts; an undefined tensor reads as none.
std::string shape_text(const torch::Tensor& t) {
    if (!t.defined()) return "none";
    return fmt::format("[{}]", fmt::join(t.sizes(), ", "));
}

VoxCpmError step_error(std::string text) { return VoxCpmError::other("MiniCPM4 decode step: " + std::move(text)); }

}  // namespace

Result<MiniCpmOutput> MiniCpmModel::forward(torch::Tensor x, bool causal) const {
    // Checked before any work, so a wrong width is reported with its shape instead of failing
    // inside a projection.
    if (x.dim() != 3 || x.size(2) != dim(config.hidden_size))
        return std::unexpected(VoxCpmError::other(fmt::format(
            "MiniCPM4 stack input must be [batch, positions, {}], got {}", config.hidden_size, shape_text(x))));
    const std::int64_t positions = x.size(1);
    // Positions 0..S-1 index the tables, so S may equal max_positions but not exceed it; narrow
    // would throw otherwise.
    if (rope && static_cast<std::uint64_t>(positions) > rope->max_positions())
        return std::unexpected(VoxCpmError::other(
            fmt::format("a sequence of {} positions does not fit the rotary tables of {} positions "
                        "(max_position_embeddings)",
                        positions, rope->max_positions())));

    c10::InferenceMode inference;
    std::optional<RotaryRows> rows;
    // Rows 0..S-1 of each table, shared by every layer.
    if (rope) rows = RotaryRows{rope->cos.narrow(0, 0, positions), rope->sin.narrow(0, 0, positions)};
    MiniCpmOutput out;
    out.kv.reserve(typed_layers_.size());
    torch::Tensor h = std::move(x);
    // Each layer's hidden output feeds the next layer, and kv collects in layer order. With zero
    // layers the input goes straight to the final norm.
    for (const auto& layer : typed_layers_) {
        DecoderLayerOutput step = layer->forward(h, rows, causal);
        h = std::move(step.hidden);
        out.kv.push_back(std::move(step.kv));
    }
    out.hidden = norm->forward(h);
    return out;
}

Result<void> MiniCpmModel::check_step(const torch::Tensor& x, std::uint64_t position, std::span<KvPair> cache_layers,
                                      const std::optional<torch::Tensor>& mask) const {
    // A step input is 2-D, one vector per sequence, unlike forward's [B, S, hidden].
    if (x.dim() != 2 || x.size(1) != dim(config.hidden_size))
        return std::unexpected(
            step_error(fmt::format("input must be [batch, {}], got {}", config.hidden_size, shape_text(x))));
    const std::int64_t batch = x.size(0);
    // Exactly one cache entry per layer, matched by index.
    if (cache_layers.size() != typed_layers_.size())
        return std::unexpected(step_error(
            fmt::format("{} cache layers for a stack of {} layers", cache_layers.size(), typed_layers_.size())));
    for (std::size_t i = 0; i < cache_layers.size(); ++i) {
        const MiniCpmAttention& attention = *typed_layers_[i]->self_attn;
        // Keys and values are checked separately; each must match batch, kv heads and head_dim,
        // while its capacity (dimension 2) is only compared with position.
        for (const torch::Tensor* t : {&cache_layers[i].k, &cache_layers[i].v}) {
            const bool fits = t->defined() && t->dim() == 4 && t->size(0) == batch &&
                              t->size(1) == dim(attention.num_kv_heads) && t->size(3) == dim(attention.head_dim);
            if (!fits)
                return std::unexpected(step_error(fmt::format(
                    "cache layer {} must be [{}, {}, capacity, {}], got {}", i, batch, attention.num_kv_heads,
                    attention.head_dim, shape_text(*t))));
            // The layer writes at index position, so capacity 512 allows positions 0..511.
            if (position >= static_cast<std::uint64_t>(t->size(2)))
                return std::unexpected(step_error(
                    fmt::format("position {} is beyond the KV cache capacity of {}", position, t->size(2))));
        }
    }
    if (mask) {
        // Extra mask rows beyond batch are allowed, but there must be at least position + 1
        // columns so that columns 0..position exist.
        const bool fits = mask->defined() && mask->scalar_type() == torch::kBool && mask->dim() == 2 &&
                          mask->size(0) >= batch && static_cast<std::uint64_t>(mask->size(1)) > position;
        if (!fits)
            return std::unexpected(step_error(fmt::format(
                "the padding mask must be boolean with at least {} rows and {} columns, got {}", batch, position + 1,
                shape_text(*mask))));
    }
    // narrow(0, position, 1) below needs position < max_positions.
    if (rope && position >= rope->max_positions())
        return std::unexpected(step_error(fmt::format(
            "position {} is outside the rotary tables of {} positions (max_position_embeddings)", position,
            rope->max_positions())));
    return {};
}

Result<torch::Tensor> MiniCpmModel::forward_step(torch::Tensor x, std::uint64_t position,
                                                 std::span<KvPair> cache_layers,
                                                 const std::optional<torch::Tensor>& mask) const {
    // Everything is validated before any layer runs, so a failure leaves every cache entry
    // untouched.
    if (auto checked = check_step(x, position, cache_layers, mask); !checked) return std::unexpected(checked.error());
    c10::InferenceMode inference;
    std::optional<RotaryRows> rows;
    // One table row at position, shape [1, head_dim], shared by every batch row.
    if (rope) rows = RotaryRows{rope->cos.narrow(0, dim(position), 1), rope->sin.narrow(0, dim(position), 1)};
    torch::Tensor h = std::move(x);
    for (std::size_t i = 0; i < typed_layers_.size(); ++i)
        h = typed_layers_[i]->forward_step(h, rows, cache_layers[i], position, mask);
    return norm->forward(h);
}

}  // namespace tessalin
