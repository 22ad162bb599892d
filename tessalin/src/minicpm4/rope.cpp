#include "minicpm4/rope.hpp"

#include <algorithm>
#include <cmath>

#include <c10/core/InferenceMode.h>
#include <torch/types.h>

#include "parallel/parallel_loop.hpp"
#include "tensor/weight_storage.hpp"

namespace tessalin {

namespace {
constexpr std::int64_t kRowsPerTask = 256;
}  // namespace

const std::vector<float>& select_rope_factors(const MiniCpm4Config& config) {
    const auto& scaling = config.rope_scaling;
    return config.max_position_embeddings > scaling.original_max_position_embeddings ? scaling.long_factor
                                                                                     : scaling.short_factor;
}

double long_rope_scaling(std::uint64_t max_positions, std::uint64_t original_max_positions) {
    const double ratio = static_cast<double>(max_positions) / static_cast<double>(original_max_positions);
    const double scale = std::sqrt(1.0 + std::log(ratio) / std::log(static_cast<double>(original_max_positions)));
    if (std::isnan(scale)) return 1.0;
    return std::max(scale, 1.0);
}

LongRopeSettings long_rope_settings(const MiniCpm4Config& config, std::uint64_t head_dim) {
    const auto& factors = select_rope_factors(config);
    return LongRopeSettings{
        .max_positions = config.max_position_embeddings,
        .head_dim = head_dim,
        .theta = static_cast<double>(config.rope_theta),
        .factors = std::vector<double>(factors.begin(), factors.end()),
        .scaling = long_rope_scaling(config.max_position_embeddings,
                                     config.rope_scaling.original_max_position_embeddings),
    };
}

void fill_long_rope_tables(const LongRopeSettings& settings, std::span<float> cos, std::span<float> sin) {
    const std::uint64_t hd = settings.head_dim;
    const std::uint64_t half = hd / 2;
    std::vector<double> inverse_frequency(half);
    for (std::uint64_t i = 0; i < half; ++i) {
        const double exponent = static_cast<double>(2 * i) / static_cast<double>(hd);
        inverse_frequency[i] = 1.0 / std::pow(settings.theta, exponent);
    }
    // Rows over the compute threads: a table of 32768 positions takes a tenth of a second alone.
    const auto rows = static_cast<std::int64_t>(settings.max_positions);
    parallel::parallel_for(0, rows, kRowsPerTask, [&](std::int64_t first, std::int64_t last) {
        for (auto p = static_cast<std::uint64_t>(first); p < static_cast<std::uint64_t>(last); ++p) {
            float* cos_row = cos.data() + p * hd;
            float* sin_row = sin.data() + p * hd;
            for (std::uint64_t i = 0; i < half; ++i) {
                const double angle = (inverse_frequency[i] * static_cast<double>(p)) / settings.factors[i];
                const auto c = static_cast<float>(std::cos(angle) * settings.scaling);
                const auto s = static_cast<float>(std::sin(angle) * settings.scaling);
                cos_row[i] = cos_row[i + half] = c;
                sin_row[i] = sin_row[i + half] = s;
            }
            if (hd % 2 != 0) cos_row[hd - 1] = sin_row[hd - 1] = 0.0f;  // the column no frequency covers
        }
    });
}

MiniCpmLongRope::MiniCpmLongRope(const LongRopeSettings& settings, const ComputeDevice& device)
    : TreeModule("MiniCpmLongRope"), head_dim(settings.head_dim) {
    const std::vector<std::int64_t> shape{dim(settings.max_positions), dim(settings.head_dim)};
    // In huge pages like the weights: each table is megabytes, written once at load.
    auto host_cos = empty_weight_tensor(shape, torch::TensorOptions().dtype(torch::kFloat32));
    auto host_sin = empty_weight_tensor(shape, torch::TensorOptions().dtype(torch::kFloat32));
    const auto count = static_cast<std::size_t>(host_cos.numel());
    fill_long_rope_tables(settings, {host_cos.data_ptr<float>(), count}, {host_sin.data_ptr<float>(), count});
    cos = register_buffer("cos", host_cos.to(device.device));
    sin = register_buffer("sin", host_sin.to(device.device));
}

RotaryRows MiniCpmLongRope::select(const torch::Tensor& positions) const {
    c10::InferenceMode inference;
    return RotaryRows{cos.index_select(0, positions), sin.index_select(0, positions)};
}

}  // namespace tessalin
