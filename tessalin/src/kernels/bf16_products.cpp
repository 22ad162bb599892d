#include "kernels/bf16_products.hpp"

#include <ATen/Context.h>
#include <c10/core/InferenceMode.h>

#include "kernels/kernel_isa.hpp"
#include "kernels/library_isa_cap.hpp"
#include "kernels/product_tiles.hpp"
#include "kernels/widened_gemm.hpp"
#include "tensor/library_parallel_for.hpp"
#include "tensor/serial_library_scope.hpp"

namespace tessalin::kernels {

namespace {

bool is_cpu_bf16(const torch::Tensor& t) {
    return t.defined() && t.device().is_cpu() && t.scalar_type() == torch::kBFloat16;
}

torch::Tensor widened(const torch::Tensor& t) { return t.defined() ? t.to(torch::kFloat32) : t; }

const std::uint16_t* bits(const torch::Tensor& t) { return static_cast<const std::uint16_t*>(t.data_ptr()); }

// Matrices whose rows may be read one after another: unit column stride.
torch::Tensor with_unit_columns(const torch::Tensor& t) { return t.stride(-1) == 1 ? t : t.contiguous(); }

// out [M, N] = a [M, K] b [K, N], out's columns adjacent: what the widened 2-D product takes. Other
// shapes go to the library, which reports them.
bool is_plain_product(const torch::Tensor& out, const torch::Tensor& a, const torch::Tensor& b) {
    return a.dim() == 2 && b.dim() == 2 && out.dim() == 2 && a.size(1) == b.size(0) && out.size(0) == a.size(0) &&
           out.size(1) == b.size(1) && out.stride(1) == 1;
}

// b as stored, or its transpose when that is what has unit column stride (a weight's view, keys
// seen as [d, S]).
bool is_transposed_view(const torch::Tensor& b) { return b.stride(-1) != 1 && b.stride(-2) == 1; }

// The widened product's operands for out = a b (+ bias): a and b with unit column stride, or b as
// the transpose of such a matrix; out's columns adjacent.
WidenedGemmArgs widened_args(const torch::Tensor& out, const torch::Tensor& a, const torch::Tensor& b) {
    const bool transposed = is_transposed_view(b);
    WidenedGemmArgs args;
    args.a = bits(a);
    args.lda = a.stride(0);
    args.b = bits(b);
    args.ldb = transposed ? b.stride(1) : b.stride(0);
    args.b_transposed = transposed;
    args.c = static_cast<std::uint16_t*>(out.data_ptr());
    args.ldc = out.stride(0);
    args.m = a.size(0);
    args.n = b.size(1);
    args.k = a.size(1);
    return args;
}

// The library takes a bfloat16 product of more multiply-adds than this through oneDNN, and a
// smaller one on its reference path, which rounds the partial sums.
constexpr std::int64_t kLibraryBf16MinimumWork = 16 * 16 * 16;

// A call into the library costs about 20 us before it multiplies, what one core multiplies 2^23
// pairs in with the AMX units: its tiles are far larger than the f32 product's. Tiles of at
// least 1,024 rows (where the product has them) repack each part of b fewer times; a product of
// few rows gets narrower tiles, enough of them to keep the threads busy.
constexpr ProductTileSize kLibraryBf16Tiles{.max_columns = 512,
                                            .min_columns = 64,
                                            .min_rows = 1024,
                                            .min_work = std::int64_t{1} << 24,
                                            .max_work = std::int64_t{1} << 26,
                                            .wanted_tiles = 32};

// out [P, M, N] = a [P, M, K] b [P, K, N] (+ bias [N], or + out when `accumulate`) by the library's
// bfloat16 product, on tiles whose shape follows from the sizes alone, each on one thread
// (product_tiles.hpp): oneDNN splits a product handed to it whole by the team, and for some
// shapes splits the summed dimension too. a and b have unit column stride or are the transpose of
// such a matrix, out has unit column stride.
void library_tiled_product(const torch::Tensor& out, const torch::Tensor& a, const torch::Tensor& b,
                           const torch::Tensor& bias, bool accumulate) {
    const std::int64_t k = a.size(2);
    const auto multiply = [&](std::int64_t p, const ProductTile& tile) {
        c10::InferenceMode inference;
        torch::Tensor y = out.select(0, p).narrow(0, tile.row, tile.rows).narrow(1, tile.column, tile.columns);
        const torch::Tensor x = a.select(0, p).narrow(0, tile.row, tile.rows);
        const torch::Tensor w = b.select(0, p).narrow(1, tile.column, tile.columns);
        const torch::Tensor start = bias.defined() ? bias.narrow(0, tile.column, tile.columns) : bias;
        if (tile.rows * tile.columns * k <= kLibraryBf16MinimumWork) {
            WidenedGemmArgs args = widened_args(y, with_unit_columns(x), w);
            args.bias = start.defined() ? bits(start) : nullptr;
            args.accumulate = accumulate;
            widened_gemm(args);
        } else if (accumulate) {
            at::addmm_out(y, y, x, w);
        } else if (start.defined()) {
            at::addmm_out(y, start, x, w);
        } else {
            at::mm_out(y, x, w);
        }
    };
    for_each_product_tile(a.size(0), a.size(1), b.size(2), k, kLibraryBf16Tiles, multiply);
}

// The form library_tiled_product and the widened product take: rows of unit column stride, b as
// stored or as the transpose of such a matrix.
torch::Tensor right_operand(const torch::Tensor& b) {
    return is_transposed_view(b) || b.stride(-1) == 1 ? b : b.contiguous();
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
    if (!is_cpu_bf16(a) || !is_cpu_bf16(b)) return torch::matmul(a, b);
    c10::InferenceMode inference;
    if (a.dim() == 2 && b.dim() == 2 && a.size(1) == b.size(0)) {
        torch::Tensor out = torch::empty({a.size(0), b.size(1)}, a.options());
        matmul_into(out, a, b, false);
        return out;
    }
    // The attention's batched products, [..., M, K] x [..., K, N] over the same leading sizes.
    if (a.dim() >= 3 && a.dim() == b.dim() && a.size(-1) == b.size(-2) &&
        a.sizes().slice(0, a.dim() - 2) == b.sizes().slice(0, b.dim() - 2)) {
        const std::int64_t m = a.size(-2);
        const std::int64_t k = a.size(-1);
        const std::int64_t n = b.size(-1);
        const torch::Tensor rows = with_unit_columns(a.reshape({-1, m, k}));
        const torch::Tensor right = right_operand(b.reshape({-1, k, n}));
        auto shape = a.sizes().vec();
        shape.back() = n;
        torch::Tensor out = torch::empty({rows.size(0), m, n}, a.options());
        if (!widens_bf16_product(a, b)) {
            library_tiled_product(out, rows, right, torch::Tensor(), false);
            return out.view(shape);
        }
        // One widened product per matrix, the matrices spread over the library's threads.
        library_parallel_for(0, rows.size(0), 1, [&](std::int64_t first, std::int64_t last) {
            for (std::int64_t i = first; i < last; ++i) widened_gemm(widened_args(out[i], rows[i], right[i]));
        });
        return out.view(shape);
    }
    if (!widens_bf16_product(a, b)) return torch::matmul(a, b);
    return torch::matmul(widened(a), widened(b)).to(torch::kBFloat16);
}

void matmul_into(torch::Tensor& out, const torch::Tensor& a, const torch::Tensor& b, bool accumulate) {
    if (!is_cpu_bf16(a) || !is_cpu_bf16(b) || !is_cpu_bf16(out) || !is_plain_product(out, a, b)) {
        if (accumulate)
            at::addmm_out(out, out, a, b);
        else
            at::mm_out(out, a, b);
        return;
    }
    c10::InferenceMode inference;
    const torch::Tensor left = with_unit_columns(a);
    const torch::Tensor right = right_operand(b);
    if (!widens_bf16_product(a, b)) {
        library_tiled_product(out.unsqueeze(0), left.unsqueeze(0), right.unsqueeze(0), torch::Tensor(), accumulate);
        return;
    }
    WidenedGemmArgs args = widened_args(out, left, right);
    args.accumulate = accumulate;
    widened_gemm(args);
}

torch::Tensor library_linear(const torch::Tensor& x, const torch::Tensor& weight, const torch::Tensor& bias) {
    if (!is_cpu_bf16(x) || !is_cpu_bf16(weight) || (bias.defined() && !is_cpu_bf16(bias)) || weight.dim() != 2 ||
        x.dim() < 1 || x.size(-1) != weight.size(1) || x.numel() == 0)
        return torch::linear(x, weight, bias);
    c10::InferenceMode inference;
    const std::int64_t k = weight.size(1);
    const std::int64_t n = weight.size(0);
    const torch::Tensor rows = with_unit_columns(x.reshape({-1, k}));
    const torch::Tensor w = weight.contiguous().t();
    const torch::Tensor b = bias.defined() ? bias.contiguous() : bias;
    torch::Tensor y = torch::empty({rows.size(0), n}, x.options());
    if (widens_bf16_product(x, weight)) {
        WidenedGemmArgs args = widened_args(y, rows, w);
        args.bias = b.defined() ? bits(b) : nullptr;
        widened_gemm(args);
    } else {
        library_tiled_product(y.unsqueeze(0), rows.unsqueeze(0), w.unsqueeze(0), b, false);
    }
    auto shape = x.sizes().vec();
    shape.back() = n;
    return y.view(shape);
}

torch::Tensor conv1d(const torch::Tensor& x, const torch::Tensor& weight, const torch::Tensor& bias,
                     std::int64_t stride, std::int64_t padding, std::int64_t dilation, std::int64_t groups) {
    if (!widens_bf16_product(x, weight))
        return torch::conv1d(x, weight, bias, stride, padding, dilation, groups);
    c10::InferenceMode inference;
    // The library's f32 convolution splits its sums by the team it finds (oneDNN's on AVX2 does),
    // so it runs on this thread alone: only the layer-by-layer reference paths come here.
    const SerialLibraryScope serial;
    return torch::conv1d(widened(x), widened(weight), widened(bias), stride, padding, dilation, groups)
        .to(torch::kBFloat16);
}

}  // namespace tessalin::kernels
