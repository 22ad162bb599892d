/*
 * Runs a linear layer's product on panel_gemm, or returns none so that the caller can take another
 * path. It first checks that the operands and row count qualify: the types, the norm gain and the
 * residual's shape and type. Then it views x as a matrix of rows and picks the output, either a
 * new tensor or the residual itself when the sum is written in place. It fills PanelGemmArgs from
 * the packed panels or from the weight read as a transposed b, and runs panel_gemm on the compute
 * threads. The overload without an instruction set checks fast_paths_enabled and uses best_isa.
 */
#include "kernels/panel_linear.hpp"

#include <vector>

#include <c10/core/InferenceMode.h>

#include "kernels/fast_path_switch.hpp"
#include "kernels/fused_norm.hpp"
#include "kernels/linear_operands.hpp"
#include "kernels/row_matmul_packed.hpp"

namespace tessalin::kernels {

namespace {

// The rows of t [..., width] as a matrix whose columns are adjacent.
torch::Tensor as_rows(const torch::Tensor& t, std::int64_t width) {
    const torch::Tensor flat = t.reshape({-1, width});
    // Reshape can return a strided view. A copy is made only when the columns are not adjacent,
    // because lda is taken from stride(0) alone.
    return flat.stride(1) == 1 ? flat : flat.contiguous();
}

}  // namespace

bool panel_linear_applies(KernelIsa isa, std::int64_t rows, const torch::Tensor& weight,
                          const PackedLinearWeight* packed) {
    if (!panel_gemm_runs_on(isa) || !weight.defined() || rows <= 0) return false;
    // Past the row kernel's limit, the panel path applies with or without a packed copy. Below it,
    // the path needs a matching copy and at least the threshold's rows.
    if (rows > linear_rows_limit(weight.scalar_type() == torch::kBFloat16)) return true;
    return packed != nullptr && rows >= panel_rows_threshold(isa) && packed->matches(weight);
}

std::optional<torch::Tensor> panel_linear(KernelIsa isa, const torch::Tensor& x, const LinearRows& rows,
                                          const torch::Tensor& weight, const torch::Tensor& bias,
                                          const PackedLinearWeight* packed, const ResidualAdd* residual) {
    const auto type = x.defined() && x.dim() >= 1 && weight.defined() && weight.dim() == 2
                          ? kernel_type(x, weight.size(-1), weight, bias)
                          : std::nullopt;
    if (!type) return std::nullopt;
    const std::int64_t k = weight.size(1);
    const std::int64_t n = weight.size(0);
    // Gated rows hold the gate and then up, so x is twice K wide. For example, K 4096 makes x's
    // last dimension 8192.
    const std::int64_t width = rows.source == RowSource::Gated ? 2 * k : k;
    if (x.size(-1) != width) return std::nullopt;
    // For example, x [2, 3, 8192] gated with K 4096 gives m = 49152 / 8192 = 6 rows.
    const std::int64_t m = x.numel() / width;
    if (!panel_linear_applies(isa, m, weight, packed)) return std::nullopt;
    if (rows.source == RowSource::Normed) {
        const torch::Tensor& gain = rows.norm_weight;
        if (!gain.defined() || gain.dim() != 1 || gain.size(0) != k || !gain.device().is_cpu() ||
            !element_type(gain.scalar_type()))
            return std::nullopt;
    }
    auto out_shape = x.sizes().vec();
    out_shape.back() = n;
    // The residual must have exactly the output's shape, the weight's type and a CPU device, or
    // the call declines.
    if (residual != nullptr &&
        (!residual->residual.defined() || residual->residual.sizes() != torch::IntArrayRef(out_shape) ||
         residual->residual.scalar_type() != weight.scalar_type() || !residual->residual.device().is_cpu()))
        return std::nullopt;

    c10::InferenceMode inference;
    const torch::Tensor input = as_rows(x, width);
    torch::Tensor sums;
    if (residual != nullptr) {
        // If reshape had to copy, in place would write into the copy and not the residual, so the
        // call declines in that case.
        sums = residual->residual.reshape({m, n});
        if (sums.stride(1) != 1 || (residual->in_place && sums.data_ptr() != residual->residual.data_ptr()))
            return std::nullopt;
    }
    // In place, the output is the residual's own storage. Otherwise a new [m, n] tensor takes the
    // weight's options.
    torch::Tensor y = residual != nullptr && residual->in_place ? sums : torch::empty({m, n}, weight.options());
    // args.gain points into this vector, which must stay alive until panel_gemm returns.
    const std::vector<float> gain =
        rows.source == RowSource::Normed ? fused_norm_gain(rows.norm_weight) : std::vector<float>();
    // The packed panels are used only when they match the weight. Otherwise the [N, K] weight is
    // read directly as a transposed b.
    const bool copy = packed != nullptr && packed->matches(weight);

    PanelGemmArgs args;
    args.type = *type;
    args.a = input.data_ptr();
    args.a_type = *type;
    args.lda = input.stride(0);
    args.row_source = rows.source;
    args.gain = gain.empty() ? nullptr : gain.data();
    args.eps = rows.eps;
    if (copy) {
        args.panels = packed->panels().data_ptr();
    } else {
        args.b = weight.data_ptr();
        args.ldb = k;
        args.b_transposed = true;
    }
    args.bias = bias.defined() ? bias.data_ptr() : nullptr;
    args.c = y.data_ptr();
    args.ldc = y.stride(0);
    if (residual != nullptr) {
        args.residual = sums.data_ptr();
        args.ldr = sums.stride(0);
        args.scaled = residual->scale.has_value();
        // Without a scale, scaled is false and scale stays 1.
        args.scale = static_cast<float>(residual->scale.value_or(1.0));
    }
    args.m = m;
    args.n = n;
    args.k = k;
    panel_gemm(args, isa, ProductThreads::Compute);
    // In place, this returns the residual tensor itself in its own shape; otherwise y is viewed
    // back as [..., N].
    return residual != nullptr && residual->in_place ? residual->residual : y.view(out_shape);
}

std::optional<torch::Tensor> panel_linear(const torch::Tensor& x, const LinearRows& rows, const torch::Tensor& weight,
                                          const torch::Tensor& bias, const PackedLinearWeight* packed,
                                          const ResidualAdd* residual) {
    if (!fast_paths_enabled()) return std::nullopt;
    return panel_linear(best_isa(), x, rows, weight, bias, packed, residual);
}

}  // namespace tessalin::kernels
