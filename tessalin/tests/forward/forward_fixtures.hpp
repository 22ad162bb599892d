/*
 * Helpers shared by the forward tests. They provide a CPU float32 ComputeDevice and a small
 * MiniCPM4 configuration whose head counts, layer count, rotary use and muP scaling are chosen per
 * test. They also create stacks with random weights, copy weights between stacks of different
 * element types, and give a float32 closeness assertion. reference_stack is a slow forward pass
 * that reads the model's own weights and rotary tables; a test can compare a stack's output
 * against it, or against a second stack, through all_close.
 */
#pragma once

// Small float32 stacks with random weights for the forward-pass tests, and a plain reference
// of the MiniCPM4 stack written head by head.

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/nn/module.h>

#include "minicpm4/minicpm_model.hpp"
#include "tensor/compute_device.hpp"

namespace tessalin::forward_test {

inline ComputeDevice f32_device() { return ComputeDevice{c10::Device(c10::kCPU), c10::kFloat}; }

// The defaults give 4 query heads sharing 2 key/value heads, so each key/value head serves 2 query
// heads. heads must stay divisible by kv_heads for the grouping in reference_stack.
struct StackShape {
    std::uint64_t heads = 4;
    std::uint64_t kv_heads = 2;
    std::uint64_t layers = 2;
    bool rope = true;
    bool mup = true;
};

// hidden 16, head width 4, FFN 24, 16 rotary positions (long factors, magnitude above 1).
inline MiniCpm4Config stack_config(const StackShape& shape) {
    MiniCpm4Config config;
    config.hidden_size = 16;
    config.intermediate_size = 24;
    config.max_position_embeddings = 16;
    config.num_attention_heads = shape.heads;
    config.num_key_value_heads = shape.kv_heads;
    config.num_hidden_layers = shape.layers;
    config.kv_channels = 4;
    config.rms_norm_eps = 1e-5f;
    config.rope_scaling = RopeScalingConfig{"longrope", {1.0f, 1.7f}, {1.0f, 1.2f}, 8};
    config.use_mup = shape.mup;
    config.scale_depth = 1.4f;
    config.rope_theta = 10000.0f;
    config.no_rope = !shape.rope;
    return config;
}

// Gives every parameter of `root` its initial value, and the norm gains values around 1 so
// that a norm whose gain is ignored shows.
inline void randomize(torch::nn::Module& root) {
    // The predicate is false for every name, so each parameter is treated as not loaded and
    // receives an initial value.
    initialize_unloaded_parameters(root, [](const std::string&) { return false; });
    torch::NoGradGuard no_grad;
    for (auto& item : root.named_parameters(true)) {
        if (item.key().ends_with("norm.weight")) item.value().uniform_(0.5, 1.5);
    }
}

inline std::shared_ptr<MiniCpmModel> make_stack(const MiniCpm4Config& config,
                                                const ComputeDevice& device = f32_device()) {
    auto stack = MiniCpmModel::create(config, device);
    // A creation failure is recorded as a non-fatal test failure and returns nullptr, so a caller
    // must check the pointer before using it.
    EXPECT_TRUE(stack.has_value()) << stack.error().message();
    if (!stack) return nullptr;
    randomize(**stack);
    return *stack;
}

// Copies every parameter of `from` into the same-named parameter of `to` (converted to its type).
inline void copy_parameters(const torch::nn::Module& from, torch::nn::Module& to) {
    torch::NoGradGuard no_grad;
    auto target = to.named_parameters(true);
    // Both modules must have the same parameter names and shapes, as two stacks built from one
    // config do; copy_ converts each value to the target's element type.
    for (const auto& item : from.named_parameters(true)) target[item.key()].copy_(item.value());
}

inline torch::Tensor random_tensor(std::vector<std::int64_t> shape) { return torch::randn(shape, torch::kFloat32); }

// Elementwise |a - b| <= atol + rtol * |b|, both taken as float32.
inline ::testing::AssertionResult all_close(const torch::Tensor& a, const torch::Tensor& b, double rtol = 1e-5,
                                            double atol = 1e-6) {
    // Shapes are compared first, so broadcasting inside allclose cannot hide a size difference.
    if (a.sizes() != b.sizes())
        return ::testing::AssertionFailure() << "shapes " << a.sizes() << " and " << b.sizes();
    const torch::Tensor af = a.to(torch::kFloat32);
    const torch::Tensor bf = b.to(torch::kFloat32);
    // A NaN or infinity in a fails outright, printing the tensor, before any tolerance is applied.
    if (!torch::isfinite(af).all().item<bool>()) return ::testing::AssertionFailure() << "not finite: " << af;
    if (torch::allclose(af, bf, rtol, atol)) return ::testing::AssertionSuccess();
    // On a miss, the largest absolute difference is reported to show how far off the result was.
    return ::testing::AssertionFailure() << "largest difference " << (af - bf).abs().max().item<double>();
}

// The stack written out head by head: RMS norms, the rotary rotation of pairs (i, i + d/2),
// softmax(q k^T / sqrt(d)) v with query head h reading key/value head h / n_rep, the SiLU-gated
// feed-forward block, and residual branches scaled by scale_depth / sqrt(layers).
inline torch::Tensor reference_stack(const MiniCpmModel& model, const torch::Tensor& x, bool causal) {
    torch::NoGradGuard no_grad;
    const auto& config = model.config;
    const std::int64_t heads = static_cast<std::int64_t>(config.num_attention_heads);
    const std::int64_t kv_heads = static_cast<std::int64_t>(config.num_key_value_heads);
    const std::int64_t d = static_cast<std::int64_t>(config.head_dim());
    const std::int64_t inter = static_cast<std::int64_t>(config.intermediate_size);
    const std::int64_t b = x.size(0);
    const std::int64_t s = x.size(1);
    const double eps = static_cast<double>(config.rms_norm_eps);
    // This is the residual scale. For example, scale_depth 1.4 with 2 layers gives 1.4 / 1.414 ≈
    // 0.99; without muP the branches are added unscaled.
    const double branch = config.use_mup ? static_cast<double>(config.scale_depth) /
                                               std::sqrt(static_cast<double>(config.num_hidden_layers))
                                         : 1.0;
    auto rms = [&](const torch::Tensor& v, const torch::Tensor& w) {
        return v / ((v * v).mean(-1, true) + eps).sqrt() * w;
    };
    // Pairs (i, i + d/2) of one head's rows are rotated using the first S rows of the model's cos
    // and sin tables, so positions start at 0. With d = 4 the pairs are (0, 2) and (1, 3). Without
    // a rope module the head is returned unchanged.
    auto rotate = [&](const torch::Tensor& v) {  // v [S, d]
        if (!model.rope) return v;
        const torch::Tensor c = model.rope->cos.narrow(0, 0, s);
        const torch::Tensor sn = model.rope->sin.narrow(0, 0, s);
        const std::int64_t half = d / 2;
        const torch::Tensor lo = v.narrow(1, 0, half);
        const torch::Tensor hi = v.narrow(1, half, half);
        return torch::cat({lo * c.narrow(1, 0, half) - hi * sn.narrow(1, 0, half),
                           hi * c.narrow(1, half, half) + lo * sn.narrow(1, half, half)},
                          1);
    };
    torch::Tensor h = x.clone();
    for (std::size_t l = 0; l < config.num_hidden_layers; ++l) {
        const auto& layer = model.layer(l);
        const torch::Tensor a = rms(h, layer.input_layernorm->weight);
        const torch::Tensor w = layer.self_attn->qkv_proj->weight;
        // The fused qkv weight stacks its rows as queries (heads·d), then keys and then values
        // (kv_heads·d each): 16, 8 and 8 rows with the defaults.
        const torch::Tensor q = torch::matmul(a, w.narrow(0, 0, heads * d).t());
        const torch::Tensor k = torch::matmul(a, w.narrow(0, heads * d, kv_heads * d).t());
        const torch::Tensor v = torch::matmul(a, w.narrow(0, heads * d + kv_heads * d, kv_heads * d).t());
        std::vector<torch::Tensor> rows;
        for (std::int64_t bi = 0; bi < b; ++bi) {
            std::vector<torch::Tensor> outs;
            for (std::int64_t hq = 0; hq < heads; ++hq) {
                // Grouped-query mapping: with 4 query heads and 2 key/value heads, heads 0 and 1
                // read group 0, and heads 2 and 3 read group 1.
                const std::int64_t g = hq / (heads / kv_heads);
                const torch::Tensor qh = rotate(q[bi].narrow(1, hq * d, d));
                const torch::Tensor kh = rotate(k[bi].narrow(1, g * d, d));
                const torch::Tensor vh = v[bi].narrow(1, g * d, d);
                torch::Tensor scores = torch::matmul(qh, kh.t()) / std::sqrt(static_cast<double>(d));
                if (causal) {
                    // Each score above the diagonal is set to -inf, so query i sees keys 0 through
                    // i only.
                    for (std::int64_t i = 0; i < s; ++i)
                        for (std::int64_t j = i + 1; j < s; ++j) scores[i][j] = -std::numeric_limits<float>::infinity();
                }
                // Subtracting the row maximum before exp keeps the softmax finite, and masked -inf
                // entries become weight 0.
                const torch::Tensor e = (scores - std::get<0>(scores.max(1, true))).exp();
                outs.push_back(torch::matmul(e / e.sum(1, true), vh));
            }
            // Head outputs are joined along the feature axis in head order, giving [S, heads·d]
            // for each batch row before the output projection.
            rows.push_back(torch::cat(outs, 1));
        }
        const torch::Tensor attended = torch::matmul(torch::stack(rows), layer.self_attn->o_proj->weight.t());
        h = h + attended * branch;
        const torch::Tensor m = rms(h, layer.post_attention_layernorm->weight);
        const torch::Tensor gu = torch::matmul(m, layer.mlp->gate_up_proj->weight.t());
        // The gate_up_proj output is the gate half followed by the up half, each intermediate_size
        // wide. gate·sigmoid(gate) below is SiLU.
        const torch::Tensor gate = gu.narrow(-1, 0, inter);
        const torch::Tensor up = gu.narrow(-1, inter, inter);
        h = h + torch::matmul(gate * torch::sigmoid(gate) * up, layer.mlp->down_proj->weight.t()) * branch;
    }
    // The final norm uses the model's output gain and adds no residual.
    return rms(h, model.norm->weight);
}

}  // namespace tessalin::forward_test
