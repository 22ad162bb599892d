#include "kernels/linear_rows.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include <omp.h>

#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>
#include <torch/torch.h>

#include "kernels/fast_path_switch.hpp"
#include "kernels/row_matmul.hpp"
#include "kernels/row_matmul_packed.hpp"
#include "tensor/weight_storage.hpp"

namespace tessalin::kernels {

namespace {

// Outputs are handed to threads in groups of this many (the kernel's output block).
constexpr std::int64_t kOutputGroup = 4;
// A thread's share should do at least this many weight-row products of six rows, or the hand-off
// costs more than it saves.
constexpr std::int64_t kMinWeightsPerTask = 32 * 1024;
// A thread's share of panels should do at least this many multiply-adds.
constexpr std::int64_t kMinPanelMacsPerTask = 512 * 1024;

std::optional<ElementType> element_type(c10::ScalarType type) {
    if (type == torch::kFloat32) return ElementType::Float32;
    if (type == torch::kBFloat16) return ElementType::BFloat16;
    return std::nullopt;
}

bool is_version_tracked(const torch::Tensor& t) { return !t.is_inference(); }

torch::Tensor panel_product(const torch::Tensor& input, const PackedLinearWeight& packed, const torch::Tensor& bias,
                            ElementType type, std::int64_t n, std::int64_t k) {
    const std::int64_t rows = input.size(0);
    torch::Tensor y = torch::empty({rows, n}, input.options());
    torch::Tensor tiles = torch::empty({packed_rows_elements(type, rows, k)}, input.options());
    RowMatmulArgs rows_args;
    rows_args.type = type;
    rows_args.x = input.data_ptr();
    rows_args.x_stride = input.stride(0);
    rows_args.rows = rows;
    rows_args.k = k;

    PanelMatmulArgs args;
    args.type = type;
    args.x_tiles = tiles.data_ptr();
    args.panels = packed.panels().data_ptr();
    args.bias = bias.defined() ? bias.data_ptr() : nullptr;
    args.y = y.data_ptr();
    args.y_stride = n;
    args.rows = rows;
    args.n = n;
    args.k = k;
    // Threads take whole pairs of panels, the kernel's unit.
    const std::int64_t panels = panel_count(n);
    const std::int64_t pairs = (panels + 1) / 2;
    const std::int64_t row_steps = packed_rows_units(type, k);
    const std::int64_t grain = std::max<std::int64_t>(1, kMinPanelMacsPerTask / (2 * kPanelOutputs * k * rows));
    const std::int64_t threads = std::min<std::int64_t>(at::get_num_threads(), (pairs + grain - 1) / grain);
    if (threads <= 1 || at::in_parallel_region()) {
        pack_rows_for_panels(rows_args, tiles.data_ptr(), 0, row_steps);
        row_matmul_panels(args, 0, panels);
        return y;
    }
    // One parallel region for both steps, each thread copying its share of the rows into the tile
    // layout and, once all have, computing its share of the panel pairs: a second region would
    // cost another wake-up of the pool, which at 22 rows is a tenth of a small product. (On one
    // thread the copy of 22 rows of 4096 takes a tenth of the product, so it is shared too.)
#pragma omp parallel num_threads(threads)
    {
        const std::int64_t team = omp_get_num_threads();
        const std::int64_t thread = omp_get_thread_num();
        const auto share = [&](std::int64_t units) {
            const std::int64_t chunk = (units + team - 1) / team;
            return std::pair{std::min(units, thread * chunk), std::min(units, (thread + 1) * chunk)};
        };
        const auto [first_step, last_step] = share(row_steps);
        if (first_step < last_step) pack_rows_for_panels(rows_args, tiles.data_ptr(), first_step, last_step);
#pragma omp barrier
        const auto [first_pair, last_pair] = share(pairs);
        if (first_pair < last_pair) row_matmul_panels(args, 2 * first_pair, std::min(panels, 2 * last_pair));
    }
    return y;
}

}  // namespace

std::optional<PackedLinearWeight> PackedLinearWeight::pack(const torch::Tensor& weight) {
    if (!weight.defined() || weight.dim() != 2 || !weight.device().is_cpu() || !weight.is_contiguous())
        return std::nullopt;
    const auto type = element_type(weight.scalar_type());
    if (!type || !panel_kernel_supported(*type) || weight.numel() == 0) return std::nullopt;
    c10::InferenceMode inference;
    PackedLinearWeight packed;
    packed.out_features_ = weight.size(0);
    packed.in_features_ = weight.size(1);
    // In huge pages, like the weights: the kernel streams through the copy, and on small pages the
    // processor's prefetchers stop at every 4 KiB boundary and each page costs a table walk.
    packed.panels_ = empty_weight_tensor({panel_count(packed.out_features_) * panel_elements(*type, packed.in_features_)},
                                         weight.options());
    // Panels over the compute threads: at load the fresh pages' first touch is most of the cost.
    const std::int64_t n = packed.out_features_;
    const std::int64_t k = packed.in_features_;
    const std::int64_t panel_size = panel_elements(*type, k);
    const auto* source = static_cast<const std::byte*>(weight.data_ptr());
    auto* target = static_cast<std::byte*>(packed.panels_.data_ptr());
    const auto element = static_cast<std::int64_t>(weight.element_size());
    at::parallel_for(0, panel_count(n), 1, [&](std::int64_t begin, std::int64_t end) {
        const std::int64_t first = begin * kPanelOutputs;
        pack_weight_panels(*type, source + first * k * element, k, std::min(n, end * kPanelOutputs) - first, k,
                           target + begin * panel_size * element);
    });
    packed.source_ = weight.data_ptr();
    packed.source_version_ = is_version_tracked(weight) ? static_cast<std::int64_t>(weight._version()) : -1;
    return packed;
}

bool PackedLinearWeight::matches(const torch::Tensor& weight) const {
    if (!weight.defined() || weight.data_ptr() != source_ || weight.dim() != 2 || weight.size(0) != out_features_ ||
        weight.size(1) != in_features_ || weight.scalar_type() != panels_.scalar_type())
        return false;
    const std::int64_t version = is_version_tracked(weight) ? static_cast<std::int64_t>(weight._version()) : -1;
    return version == source_version_;
}

// Below this a tile has too few independent sums to keep the multiply-adds busy, and the row
// kernel already runs the one- and two-row products at the memory floor.
std::int64_t panel_rows_threshold() { return 8; }

// At 64 rows the kernel and oneDNN are level in bfloat16; in float32 the kernel stays well ahead of
// the single-threaded BLAS at prefill sizes too.
std::int64_t linear_rows_limit(bool bfloat16) { return bfloat16 ? 64 : 128; }

std::optional<torch::Tensor> linear_rows(const torch::Tensor& x, const torch::Tensor& weight,
                                         const torch::Tensor& bias, KernelIsa isa, std::int64_t max_rows,
                                         const PackedLinearWeight* packed) {
    if (!x.defined() || !weight.defined() || x.dim() < 1 || weight.dim() != 2) return std::nullopt;
    if (!x.device().is_cpu() || !weight.device().is_cpu()) return std::nullopt;
    const auto type = element_type(weight.scalar_type());
    if (!type || x.scalar_type() != weight.scalar_type() || !weight.is_contiguous()) return std::nullopt;
    if (bias.defined() && (bias.scalar_type() != weight.scalar_type() || bias.dim() != 1 || !bias.is_contiguous() ||
                           !bias.device().is_cpu() || bias.size(0) != weight.size(0)))
        return std::nullopt;
    const std::int64_t k = weight.size(1);
    const std::int64_t n = weight.size(0);
    if (x.size(-1) != k || k == 0 || n == 0) return std::nullopt;
    const std::int64_t rows = k > 0 ? x.numel() / k : 0;
    if (rows == 0 || rows > max_rows) return std::nullopt;

    c10::InferenceMode inference;
    const torch::Tensor flat = x.reshape({rows, k});
    const torch::Tensor input = flat.stride(1) == 1 ? flat : flat.contiguous();
    auto out_shape = x.sizes().vec();
    out_shape.back() = n;
    if (packed != nullptr && isa == KernelIsa::Avx512 && rows >= panel_rows_threshold() && packed->matches(weight))
        return panel_product(input, *packed, bias, *type, n, k).reshape(out_shape);
    torch::Tensor y = torch::empty({rows, n}, weight.options());

    RowMatmulArgs args;
    args.type = *type;
    args.x = input.data_ptr();
    args.x_stride = input.stride(0);
    args.w = weight.data_ptr();
    args.w_stride = k;
    args.bias = bias.defined() ? bias.data_ptr() : nullptr;
    args.y = y.data_ptr();
    args.y_stride = n;
    args.rows = rows;
    args.k = k;

    const std::int64_t groups = (n + kOutputGroup - 1) / kOutputGroup;
    // Many rows make each weight cost more: the share shrinks with the row blocks it serves.
    const std::int64_t row_blocks = (rows + 5) / 6;
    const std::int64_t grain = std::max<std::int64_t>(1, kMinWeightsPerTask / (kOutputGroup * k * row_blocks));
    at::parallel_for(0, groups, grain, [&](std::int64_t begin, std::int64_t end) {
        row_matmul(args, begin * kOutputGroup, std::min(end * kOutputGroup, n), isa);
    });
    return y.reshape(out_shape);
}

torch::Tensor linear(const torch::Tensor& x, const torch::Tensor& weight, const torch::Tensor& bias,
                     const PackedLinearWeight* packed) {
    if (fast_paths_enabled()) {
        const bool bf16 = weight.scalar_type() == torch::kBFloat16;
        if (auto y = linear_rows(x, weight, bias, best_isa(bf16), linear_rows_limit(bf16), packed))
            return std::move(*y);
    }
    return torch::linear(x, weight, bias);
}

}  // namespace tessalin::kernels
