/*
 * Builds LongRoPE cos and sin tables. The settings come from the config: the factor list is chosen
 * by context length and the magnitude scaling comes from the length ratio. fill_long_rope_rows
 * computes any range of rows in double precision over the compute threads. On a real device the
 * constructor fills host tables and moves them over. On the meta device it keeps only shapes and
 * the settings, and hand_constants later streams rows into the sink through table_bytes, computed
 * the same way.
 */
#include "minicpm4/rope.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <c10/core/InferenceMode.h>
#include <torch/types.h>

#include "parallel/parallel_loop.hpp"
#include "tensor/weight_storage.hpp"
#include "weights/deferred_bytes.hpp"

namespace tessalin {

namespace {
// Rows per parallel task when filling the tables.
constexpr std::int64_t kRowsPerTask = 256;
}  // namespace

const std::vector<float>& select_rope_factors(const MiniCpm4Config& config) {
    const auto& scaling = config.rope_scaling;
    // Strictly greater: when the two lengths are equal, short_factor is used.
    return config.max_position_embeddings > scaling.original_max_position_embeddings ? scaling.long_factor
                                                                                     : scaling.short_factor;
}

double long_rope_scaling(std::uint64_t max_positions, std::uint64_t original_max_positions) {
    // For L 32768 and O 4096: ratio 8, ln 8 / ln 4096 = 2.079 / 8.318 = 0.25, so scale =
    // sqrt(1.25) ≈ 1.118.
    const double ratio = static_cast<double>(max_positions) / static_cast<double>(original_max_positions);
    const double scale = std::sqrt(1.0 + std::log(ratio) / std::log(static_cast<double>(original_max_positions)));
    // NaN arises for example when O is 0 (infinity over minus infinity) or when the sum under the
    // root goes negative. The max keeps the scale at least 1 when L is below O.
    if (std::isnan(scale)) return 1.0;
    return std::max(scale, 1.0);
}

LongRopeSettings long_rope_settings(const MiniCpm4Config& config, std::uint64_t head_dim) {
    const auto& factors = select_rope_factors(config);
    // The float factors are widened to double so the angles are computed in 64-bit arithmetic.
    return LongRopeSettings{
        .max_positions = config.max_position_embeddings,
        .head_dim = head_dim,
        .theta = static_cast<double>(config.rope_theta),
        .factors = std::vector<double>(factors.begin(), factors.end()),
        .scaling = long_rope_scaling(config.max_position_embeddings,
                                     config.rope_scaling.original_max_position_embeddings),
    };
}

void fill_long_rope_rows(const LongRopeSettings& settings, std::uint64_t first, std::uint64_t rows, std::span<float> cos,
                         std::span<float> sin) {
    const std::uint64_t hd = settings.head_dim;
    const std::uint64_t half = hd / 2;
    // inverse_frequency[i] = theta^(-2i/hd); with hd 64, theta 10000 and i 16 it is 10000^-0.5 =
    // 0.01.
    std::vector<double> inverse_frequency(half);
    for (std::uint64_t i = 0; i < half; ++i) {
        const double exponent = static_cast<double>(2 * i) / static_cast<double>(hd);
        inverse_frequency[i] = 1.0 / std::pow(settings.theta, exponent);
    }
    // Rows over the compute threads: a table of 32768 positions takes a tenth of a second alone.
    const auto row_count = static_cast<std::int64_t>(rows);
    parallel::parallel_for(0, row_count, kRowsPerTask, [&](std::int64_t begin, std::int64_t end) {
        for (auto r = static_cast<std::uint64_t>(begin); r < static_cast<std::uint64_t>(end); ++r) {
            const std::uint64_t p = first + r;
            // An empty span leaves that table out. The row offset r*hd is relative to the span,
            // not to first.
            float* cos_row = cos.empty() ? nullptr : cos.data() + r * hd;
            float* sin_row = sin.empty() ? nullptr : sin.data() + r * hd;
            for (std::uint64_t i = 0; i < half; ++i) {
                // The angle uses the absolute position p = first + r, so a range of rows gets the
                // same values as the full table. Dividing by factors[i] stretches frequency i.
                const double angle = (inverse_frequency[i] * static_cast<double>(p)) / settings.factors[i];
                // Columns i and i + half get the same value.
                if (cos_row) cos_row[i] = cos_row[i + half] = static_cast<float>(std::cos(angle) * settings.scaling);
                if (sin_row) sin_row[i] = sin_row[i + half] = static_cast<float>(std::sin(angle) * settings.scaling);
            }
            // The column no frequency covers.
            if (hd % 2 != 0) {
                if (cos_row) cos_row[hd - 1] = 0.0f;
                if (sin_row) sin_row[hd - 1] = 0.0f;
            }
        }
    });
}

void fill_long_rope_tables(const LongRopeSettings& settings, std::span<float> cos, std::span<float> sin) {
    // The whole table starting at row 0; both spans must hold max_positions * head_dim floats.
    fill_long_rope_rows(settings, 0, settings.max_positions, cos, sin);
}

namespace {

// One table's bytes as the sink takes them: whole rows computed straight into the range, a row
// the range cuts into computed into a scratch row.
ByteSource table_bytes(const LongRopeSettings& settings, bool cos_table) {
    const std::size_t row_bytes = settings.head_dim * sizeof(float);
    auto rows_into = [&settings, cos_table](std::size_t first, std::span<std::byte> out) -> Result<void> {
        const std::span<float> values(reinterpret_cast<float*>(out.data()), out.size() / sizeof(float));
        // first is a row index, and the row count is the out range in floats divided by head_dim.
        // Only the requested table is computed; the other span is left empty.
        fill_long_rope_rows(settings, first, values.size() / settings.head_dim, cos_table ? values : std::span<float>(),
                            cos_table ? std::span<float>() : values);
        return {};
    };
    return ByteSource{settings.max_positions * row_bytes,
                      [row_bytes, rows_into = std::move(rows_into)](std::size_t offset, std::span<std::byte> out) {
                          return write_in_units(row_bytes, offset, out, rows_into);
                      }};
}

}  // namespace

MiniCpmLongRope::MiniCpmLongRope(const LongRopeSettings& settings, const ComputeDevice& device)
    : TreeModule("MiniCpmLongRope"), head_dim(settings.head_dim) {
    const std::vector<std::int64_t> shape{dim(settings.max_positions), dim(settings.head_dim)};
    // Meta tensors carry only the shape; the settings are kept so hand_constants can compute the
    // rows later.
    if (device.device.is_meta()) {
        const auto options = torch::TensorOptions().device(device.device).dtype(torch::kFloat32);
        cos = register_buffer("cos", torch::empty(shape, options));
        sin = register_buffer("sin", torch::empty(shape, options));
        meta_settings_ = settings;
        return;
    }
    // In huge pages like the weights: each table is megabytes, written once at load.
    auto host_cos = empty_weight_tensor(shape, torch::TensorOptions().dtype(torch::kFloat32));
    auto host_sin = empty_weight_tensor(shape, torch::TensorOptions().dtype(torch::kFloat32));
    const auto count = static_cast<std::size_t>(host_cos.numel());
    // The tables are filled in place on the host, then copied to the device. On the CPU device,
    // to() keeps the host tensor itself.
    fill_long_rope_tables(settings, {host_cos.data_ptr<float>(), count}, {host_sin.data_ptr<float>(), count});
    cos = register_buffer("cos", host_cos.to(device.device));
    sin = register_buffer("sin", host_sin.to(device.device));
}

Result<void> MiniCpmLongRope::hand_constants(ParameterSink& sink) const {
    // There is nothing to hand over off the meta device. head_dim 0 is excluded because the row
    // count in table_bytes divides by it.
    if (!meta_settings_ || meta_settings_->head_dim == 0) return {};
    // cos goes first; a failure returns before sin is taken.
    if (auto taken = sink.take(cos, table_bytes(*meta_settings_, true)); !taken) return taken;
    return sink.take(sin, table_bytes(*meta_settings_, false));
}

RotaryRows MiniCpmLongRope::select(const torch::Tensor& positions) const {
    c10::InferenceMode inference;
    // positions must be on the tables' device and below max_positions; index_select gathers those
    // rows into new tensors.
    return RotaryRows{cos.index_select(0, positions), sin.index_select(0, positions)};
}

}  // namespace tessalin
