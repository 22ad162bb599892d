#include "kernels/linear_rows.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <type_traits>
#include <utility>

#include <c10/core/InferenceMode.h>
#include <torch/types.h>

#include "kernels/bf16_products.hpp"
#include "kernels/fast_path_switch.hpp"
#include "kernels/fused_scalar.hpp"
#include "kernels/linear_operands.hpp"
#include "kernels/panel_linear.hpp"
#include "kernels/row_matmul.hpp"
#include "kernels/row_matmul_packed.hpp"
#include "parallel/parallel_loop.hpp"
#include "parallel/spin_wait.hpp"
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
// How long a panel chunk spins on the copy chunks before it gives the processor up (and then
// again between looks): a copy chunk takes a few microseconds, so only one whose thread was
// preempted keeps the others waiting this long.
constexpr auto kCopyWaitSpin = std::chrono::microseconds(50);

bool is_version_tracked(const torch::Tensor& t) { return !t.is_inference(); }

bool panels_apply(const PackedLinearWeight* packed, const torch::Tensor& weight, KernelIsa isa, std::int64_t rows) {
    return packed != nullptr && panel_kernel_runs_on(isa) && rows >= panel_rows_threshold(isa) &&
           packed->matches(weight);
}

// Fills columns column_begin..column_end-1 of `gated` ([rows, width], contiguous) with
// silu(gate) * up from the rows of gate_up ([rows, 2 * width], contiguous), as fused_silu_mul does.
void gate_columns(const torch::Tensor& gate_up, torch::Tensor& gated, std::int64_t column_begin,
                  std::int64_t column_end) {
    const std::int64_t rows = gated.size(0);
    const std::int64_t width = gated.size(1);
    const std::int64_t count = column_end - column_begin;
    if (count <= 0) return;
    fused_detail::with_row_loops(gate_up.scalar_type(), [&](const auto& loops, auto tag) {
        using E = std::remove_pointer_t<decltype(tag)>;
        const auto* in = static_cast<const E*>(gate_up.data_ptr());
        auto* out = static_cast<E*>(gated.data_ptr());
        for (std::int64_t r = 0; r < rows; ++r) {
            const E* gate = in + r * 2 * width + column_begin;
            loops.silu_mul(gate, gate + width, out + r * width + column_begin, count);
        }
    });
}

// The product of `input` ([rows, k], unit column stride) with the panel copy on `isa`. With
// `gate_up` defined, input is the buffer the gated values silu(gate) * up of gate_up's rows are
// written into, each thread gating the columns it then copies into the tile layout.
torch::Tensor panel_product(torch::Tensor input, const PackedLinearWeight& packed, const torch::Tensor& bias,
                            ElementType type, std::int64_t n, std::int64_t k, KernelIsa isa,
                            const torch::Tensor& gate_up = torch::Tensor()) {
    const std::int64_t rows = input.size(0);
    const PanelRowLayout layout = panel_row_layout(type, isa);
    torch::Tensor y = torch::empty({rows, n}, input.options());
    torch::Tensor tiles = torch::empty({packed_rows_bytes(type, layout, rows, k)}, input.options().dtype(torch::kUInt8));
    RowMatmulArgs rows_args;
    rows_args.type = type;
    rows_args.x = input.data_ptr();
    rows_args.x_stride = input.stride(0);
    rows_args.rows = rows;
    rows_args.k = k;
    // The columns of the k steps first..last-1 (pairs of columns in bfloat16 tiles).
    const std::int64_t columns_per_step = packed_rows_columns_per_unit(layout);
    const auto pack_steps = [&](std::int64_t first, std::int64_t last) {
        if (gate_up.defined())
            gate_columns(gate_up, input, first * columns_per_step, std::min(k, last * columns_per_step));
        pack_rows_for_panels(rows_args, layout, tiles.data_ptr(), first, last);
    };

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
    const std::int64_t row_steps = packed_rows_units(type, layout, k);
    const std::int64_t grain = std::max<std::int64_t>(1, kMinPanelMacsPerTask / (2 * kPanelOutputs * k * rows));
    const auto usable = static_cast<std::size_t>((pairs + grain - 1) / grain);
    const auto threads = static_cast<std::int64_t>(std::min(parallel::available_threads(), usable));
    if (threads <= 1) {
        pack_steps(0, row_steps);
        row_matmul_panels(args, 0, panels, isa);
        return y;
    }
    // One region for both steps: its first chunks copy the rows into the tile layout, the others
    // each compute a few panel pairs once every copy chunk is done. Chunks are claimed in order,
    // so by then every copy chunk is under way; a second region would cost another hand-off,
    // which at 22 rows is a tenth of a small product. (On one thread the copy of 22 rows of 4096
    // takes a tenth of the product, so it is shared too.)
    const std::int64_t copy_chunks = std::min(row_steps, 2 * threads);
    const std::int64_t steps_per_chunk = (row_steps + copy_chunks - 1) / copy_chunks;
    const std::int64_t pairs_per_chunk = std::max<std::int64_t>(1, (pairs + threads * (4 * parallel::kChunksPerThread) - 1) /
                                                                      (threads * (4 * parallel::kChunksPerThread)));
    const std::int64_t pair_chunks = (pairs + pairs_per_chunk - 1) / pairs_per_chunk;
    std::atomic<std::int64_t> copied{0};
    const auto chunk = [&](std::int64_t index) {
        if (index < copy_chunks) {
            const std::int64_t first = index * steps_per_chunk;
            if (first < row_steps) pack_steps(first, std::min(row_steps, first + steps_per_chunk));
            copied.fetch_add(1, std::memory_order_release);
            return;
        }
        // A copy chunk's thread may have been preempted: between spins the processor goes to it.
        const auto all_copied = [&] { return copied.load(std::memory_order_acquire) == copy_chunks; };
        while (!parallel::spin_until(all_copied, kCopyWaitSpin)) std::this_thread::yield();
        const std::int64_t first_pair = (index - copy_chunks) * pairs_per_chunk;
        const std::int64_t last_pair = std::min(pairs, first_pair + pairs_per_chunk);
        row_matmul_panels(args, 2 * first_pair, std::min(panels, 2 * last_pair), isa);
    };
    parallel::run_chunks(copy_chunks + pair_chunks, static_cast<std::size_t>(threads), chunk);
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
    parallel::parallel_for(0, panel_count(n), 1, [&](std::int64_t begin, std::int64_t end) {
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

std::int64_t panel_rows_threshold() { return panel_rows_threshold(best_isa()); }

// At 64 rows the kernel and oneDNN are level in bfloat16; in float32 the kernel stays well ahead of
// the single-threaded BLAS at prefill sizes too.
std::int64_t linear_rows_limit(bool bfloat16) { return bfloat16 ? 64 : 128; }

std::optional<torch::Tensor> gated_linear_rows(const torch::Tensor& gate_up, std::int64_t width,
                                               const torch::Tensor& weight, const torch::Tensor& bias, KernelIsa isa,
                                               std::int64_t max_rows, const PackedLinearWeight* packed) {
    if (!gate_up.defined() || gate_up.dim() < 1 || width <= 0 || gate_up.size(-1) != 2 * width) return std::nullopt;
    const auto type = kernel_type(gate_up, width, weight, bias);
    if (!type || !gate_up.is_contiguous()) return std::nullopt;
    const std::int64_t rows = gate_up.numel() / (2 * width);
    if (rows > max_rows || !panels_apply(packed, weight, isa, rows)) return std::nullopt;
    c10::InferenceMode inference;
    auto out_shape = gate_up.sizes().vec();
    out_shape.back() = weight.size(0);
    if (panel_gemm_runs_on(isa))
        return panel_linear(isa, gate_up, LinearRows{.source = RowSource::Gated, .norm_weight = {}, .eps = 0.0f}, weight, bias, packed);
    torch::Tensor gated = torch::empty({rows, width}, gate_up.options());
    return panel_product(gated, *packed, bias, *type, weight.size(0), width, isa, gate_up.reshape({rows, 2 * width}))
        .reshape(out_shape);
}

std::optional<torch::Tensor> linear_rows(const torch::Tensor& x, const torch::Tensor& weight,
                                         const torch::Tensor& bias, KernelIsa isa, std::int64_t max_rows,
                                         const PackedLinearWeight* packed) {
    const auto type = x.defined() && x.dim() >= 1 ? kernel_type(x, x.size(-1), weight, bias) : std::nullopt;
    if (!type) return std::nullopt;
    const std::int64_t k = weight.size(1);
    const std::int64_t n = weight.size(0);
    const std::int64_t rows = k > 0 ? x.numel() / k : 0;
    if (rows == 0 || rows > max_rows) return std::nullopt;

    c10::InferenceMode inference;
    const torch::Tensor flat = x.reshape({rows, k});
    const torch::Tensor input = flat.stride(1) == 1 ? flat : flat.contiguous();
    auto out_shape = x.sizes().vec();
    out_shape.back() = n;
    if (panels_apply(packed, weight, isa, rows)) {
        if (panel_gemm_runs_on(isa)) return panel_linear(isa, x, LinearRows{}, weight, bias, packed);
        return panel_product(input, *packed, bias, *type, n, k, isa).reshape(out_shape);
    }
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
    parallel::parallel_for(0, groups, grain, [&](std::int64_t begin, std::int64_t end) {
        row_matmul(args, begin * kOutputGroup, std::min(end * kOutputGroup, n), isa);
    });
    return y.reshape(out_shape);
}

std::optional<torch::Tensor> gated_linear(const torch::Tensor& gate_up, std::int64_t width, const torch::Tensor& weight,
                                          const torch::Tensor& bias, const PackedLinearWeight* packed) {
    if (!fast_paths_enabled() || !weight.defined()) return std::nullopt;
    const bool bf16 = weight.scalar_type() == torch::kBFloat16;
    return gated_linear_rows(gate_up, width, weight, bias, best_isa(), linear_rows_limit(bf16), packed);
}

torch::Tensor linear(const torch::Tensor& x, const torch::Tensor& weight, const torch::Tensor& bias,
                     const PackedLinearWeight* packed) {
    if (fast_paths_enabled()) {
        const bool bf16 = weight.scalar_type() == torch::kBFloat16;
        if (auto y = linear_rows(x, weight, bias, best_isa(), linear_rows_limit(bf16), packed))
            return std::move(*y);
        if (auto y = panel_linear(best_isa(), x, LinearRows{}, weight, bias, packed)) return std::move(*y);
    }
    return library_linear(x, weight, bias);
}

}  // namespace tessalin::kernels
