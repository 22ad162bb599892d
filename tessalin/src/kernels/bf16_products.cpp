#include "kernels/bf16_products.hpp"

#include <ATen/Context.h>
#include <c10/core/InferenceMode.h>

#include "kernels/kernel_isa.hpp"
#include "kernels/library_isa_cap.hpp"
#include "kernels/widened_gemm.hpp"
#include "tensor/library_parallel_for.hpp"

namespace tessalin::kernels {

namespace {

bool is_cpu_bf16(const torch::Tensor& t) {
    return t.defined() && t.device().is_cpu() && t.scalar_type() == torch::kBFloat16;
}

torch::Tensor widened(const torch::Tensor& t) { return t.defined() ? t.to(torch::kFloat32) : t; }

const std::uint16_t* bits(const torch::Tensor& t) { return static_cast<const std::uint16_t*>(t.data_ptr()); }

// A matrix whose rows may be read one after another: unit column stride.
torch::Tensor with_unit_columns(const torch::Tensor& t) { return t.stride(1) == 1 ? t : t.contiguous(); }

// out [M, N] = a [M, K] b [K, N], out's columns adjacent: what the widened 2-D product takes. Other
// shapes go to the library, which reports them.
bool is_plain_product(const torch::Tensor& out, const torch::Tensor& a, const torch::Tensor& b) {
    return a.dim() == 2 && b.dim() == 2 && out.dim() == 2 && a.size(1) == b.size(0) && out.size(0) == a.size(0) &&
           out.size(1) == b.size(1) && out.stride(1) == 1;
}

}  // namespace

// The library's condition for its oneDNN bfloat16 path (AVX-512 F/BW/VL/DQ) within the cap, and
// its oneDNN switch, which the cap turns off below AVX-512.
bool library_bf16_products_accumulate_in_f32() {
    apply_isa_cap_to_libraries();
    return best_isa() >= KernelIsa::Avx512 && at::globalContext().userEnabledMkldnn();
}

bool library_computes_bf16_products() {
    return best_isa() >= KernelIsa::Avx512Bf16 && library_bf16_products_accumulate_in_f32();
}

bool widens_bf16_product(const torch::Tensor& a, const torch::Tensor& b) {
    return is_cpu_bf16(a) && is_cpu_bf16(b) && !library_computes_bf16_products();
}

torch::Tensor matmul(const torch::Tensor& a, const torch::Tensor& b) {
    if (!widens_bf16_product(a, b)) return torch::matmul(a, b);
    c10::InferenceMode inference;
    if (a.dim() == 2 && b.dim() == 2 && a.size(1) == b.size(0)) {
        torch::Tensor out = torch::empty({a.size(0), b.size(1)}, a.options());
        matmul_into(out, a, b, false);
        return out;
    }
    // The attention's batched products, [..., M, K] x [..., K, N] over the same leading sizes:
    // one widened product per matrix, the matrices spread over the library's threads.
    if (a.dim() >= 3 && a.dim() == b.dim() && a.size(-1) == b.size(-2) &&
        a.sizes().slice(0, a.dim() - 2) == b.sizes().slice(0, b.dim() - 2)) {
        const std::int64_t m = a.size(-2);
        const std::int64_t k = a.size(-1);
        const std::int64_t n = b.size(-1);
        const torch::Tensor left = a.reshape({-1, m, k});
        const torch::Tensor rows = left.stride(2) == 1 ? left : left.contiguous();
        const torch::Tensor right_view = b.reshape({-1, k, n});
        // b as stored, or its transpose when that is what has unit column stride (keys seen as [d, S]).
        const bool transposed = right_view.stride(2) != 1 && right_view.stride(1) == 1;
        const torch::Tensor right = transposed || right_view.stride(2) == 1 ? right_view : right_view.contiguous();
        auto shape = a.sizes().vec();
        shape.back() = n;
        torch::Tensor out = torch::empty({rows.size(0), m, n}, a.options());
        library_parallel_for(0, rows.size(0), 1, [&](std::int64_t first, std::int64_t last) {
            for (std::int64_t i = first; i < last; ++i) {
                WidenedGemmArgs args;
                args.a = bits(rows) + i * rows.stride(0);
                args.lda = rows.stride(1);
                args.b = bits(right) + i * right.stride(0);
                args.ldb = transposed ? right.stride(2) : right.stride(1);
                args.b_transposed = transposed;
                args.c = static_cast<std::uint16_t*>(out.data_ptr()) + i * m * n;
                args.ldc = n;
                args.m = m;
                args.n = n;
                args.k = k;
                widened_gemm(args);
            }
        });
        return out.view(shape);
    }
    return torch::matmul(widened(a), widened(b)).to(torch::kBFloat16);
}

void matmul_into(torch::Tensor& out, const torch::Tensor& a, const torch::Tensor& b, bool accumulate) {
    if (!widens_bf16_product(a, b) || !is_cpu_bf16(out) || !is_plain_product(out, a, b)) {
        if (accumulate)
            at::addmm_out(out, out, a, b);
        else
            at::mm_out(out, a, b);
        return;
    }
    c10::InferenceMode inference;
    const torch::Tensor left = with_unit_columns(a);
    // b as stored, or its transpose when that is what has unit column stride (a weight's view).
    const bool transposed = b.stride(1) != 1 && b.stride(0) == 1;
    const torch::Tensor right = transposed ? b : with_unit_columns(b);
    WidenedGemmArgs args;
    args.a = bits(left);
    args.lda = left.stride(0);
    args.b = bits(right);
    args.ldb = transposed ? right.stride(1) : right.stride(0);
    args.b_transposed = transposed;
    args.c = static_cast<std::uint16_t*>(out.data_ptr());
    args.ldc = out.stride(0);
    args.accumulate = accumulate;
    args.m = a.size(0);
    args.n = b.size(1);
    args.k = a.size(1);
    widened_gemm(args);
}

torch::Tensor library_linear(const torch::Tensor& x, const torch::Tensor& weight, const torch::Tensor& bias) {
    if (!widens_bf16_product(x, weight) || (bias.defined() && !is_cpu_bf16(bias)) || weight.dim() != 2 ||
        x.dim() < 1 || x.size(-1) != weight.size(1) || x.numel() == 0)
        return torch::linear(x, weight, bias);
    c10::InferenceMode inference;
    const std::int64_t k = weight.size(1);
    const std::int64_t n = weight.size(0);
    const torch::Tensor rows = with_unit_columns(x.reshape({-1, k}));
    const torch::Tensor w = weight.contiguous();
    const torch::Tensor b = bias.defined() ? bias.contiguous() : bias;
    torch::Tensor y = torch::empty({rows.size(0), n}, x.options());
    WidenedGemmArgs args;
    args.a = bits(rows);
    args.lda = rows.stride(0);
    args.b = bits(w);
    args.ldb = k;
    args.b_transposed = true;
    args.bias = b.defined() ? bits(b) : nullptr;
    args.c = static_cast<std::uint16_t*>(y.data_ptr());
    args.ldc = n;
    args.m = rows.size(0);
    args.n = n;
    args.k = k;
    widened_gemm(args);
    auto shape = x.sizes().vec();
    shape.back() = n;
    return y.view(shape);
}

torch::Tensor conv1d(const torch::Tensor& x, const torch::Tensor& weight, const torch::Tensor& bias,
                     std::int64_t stride, std::int64_t padding, std::int64_t dilation, std::int64_t groups) {
    if (!widens_bf16_product(x, weight))
        return torch::conv1d(x, weight, bias, stride, padding, dilation, groups);
    c10::InferenceMode inference;
    return torch::conv1d(widened(x), widened(weight), widened(bias), stride, padding, dilation, groups)
        .to(torch::kBFloat16);
}

}  // namespace tessalin::kernels
