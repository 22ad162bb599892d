#pragma once

// LongRoPE rotary tables of a MiniCPM4 stack: computed once on the host in 64-bit arithmetic
// and kept on the device as 32-bit float tables that the forward passes select rows from.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <torch/nn/module.h>

#include "config/config.hpp"
#include "minicpm4/tree_module.hpp"
#include "tensor/compute_device.hpp"

namespace tessalin {

// The factor list a stack uses: long_factor when max_position_embeddings exceeds
// original_max_position_embeddings, short_factor otherwise.
const std::vector<float>& select_rope_factors(const MiniCpm4Config& config);

// The magnitude factor of the tables: max(sqrt(1 + ln(L/O) / ln(O)), 1), and 1 when that is
// not a number.
double long_rope_scaling(std::uint64_t max_positions, std::uint64_t original_max_positions);

struct LongRopeSettings {
    std::uint64_t max_positions = 0;  // L, the table rows
    std::uint64_t head_dim = 0;       // the table columns
    double theta = 0.0;
    std::vector<double> factors;  // head_dim / 2 entries
    double scaling = 1.0;
};

LongRopeSettings long_rope_settings(const MiniCpm4Config& config, std::uint64_t head_dim);

// Writes every entry of row-major [max_positions, head_dim] tables. Columns i and i + head_dim/2 share the
// frequency i; an odd last column stays 0. Both spans hold max_positions * head_dim floats.
void fill_long_rope_tables(const LongRopeSettings& settings, std::span<float> cos, std::span<float> sin);
// The rows [first, first + rows) of those tables into `cos` and `sin` (rows * head_dim floats
// each; an empty span leaves that table out), with the same values: each entry is computed on
// its own, over the compute threads by rows.
void fill_long_rope_rows(const LongRopeSettings& settings, std::uint64_t first, std::uint64_t rows, std::span<float> cos,
                         std::span<float> sin);

// The table rows of some positions, each [n, head_dim] in f32.
struct RotaryRows {
    torch::Tensor cos;
    torch::Tensor sin;
};

// Constant tables; not parameters, so no checkpoint tensor ever reaches them. On the meta
// device the tables are shapes only, and their rows are computed when they go to the device.
class MiniCpmLongRope : public TreeModule {
public:
    MiniCpmLongRope(const LongRopeSettings& settings, const ComputeDevice& device);

    // On the meta device: both tables to the sink, a range of rows at a time, computed as the
    // CPU's tables are; nothing of them stays on the host.
    Result<void> hand_constants(ParameterSink& sink) const override;

    // The rows of `positions` (a 1-D integer tensor on the tables' device, every entry below
    // max_positions(); the callers check that bound).
    RotaryRows select(const torch::Tensor& positions) const;

    // The number of table rows (max_position_embeddings).
    std::uint64_t max_positions() const { return static_cast<std::uint64_t>(cos.size(0)); }

    torch::Tensor cos;  // [max_position_embeddings, head_dim], float32
    torch::Tensor sin;  // [max_position_embeddings, head_dim], float32
    std::uint64_t head_dim;

private:
    std::optional<LongRopeSettings> meta_settings_;  // on the meta device only
};

}  // namespace tessalin
