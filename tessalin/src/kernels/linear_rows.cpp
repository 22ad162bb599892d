#include "kernels/linear_rows.hpp"

#include <algorithm>

#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>
#include <torch/torch.h>

#include "kernels/fast_path_switch.hpp"
#include "kernels/row_matmul.hpp"

namespace tessalin::kernels {

namespace {

// Outputs are handed to threads in groups of this many (the kernel's output block).
constexpr std::int64_t kOutputGroup = 4;
// A thread's share should do at least this many weight-row products of six rows, or the hand-off
// costs more than it saves.
constexpr std::int64_t kMinWeightsPerTask = 32 * 1024;

std::optional<ElementType> element_type(c10::ScalarType type) {
    if (type == torch::kFloat32) return ElementType::Float32;
    if (type == torch::kBFloat16) return ElementType::BFloat16;
    return std::nullopt;
}

}  // namespace

// At 64 rows the kernel and oneDNN are level in bfloat16; in float32 the kernel stays well ahead of
// the single-threaded BLAS at prefill sizes too.
std::int64_t linear_rows_limit(bool bfloat16) { return bfloat16 ? 64 : 128; }

std::optional<torch::Tensor> linear_rows(const torch::Tensor& x, const torch::Tensor& weight,
                                         const torch::Tensor& bias, KernelIsa isa, std::int64_t max_rows) {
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

torch::Tensor linear(const torch::Tensor& x, const torch::Tensor& weight, const torch::Tensor& bias) {
    if (fast_paths_enabled()) {
        const bool bf16 = weight.scalar_type() == torch::kBFloat16;
        if (auto y = linear_rows(x, weight, bias, best_isa(bf16), linear_rows_limit(bf16))) return std::move(*y);
    }
    return torch::linear(x, weight, bias);
}

}  // namespace tessalin::kernels
