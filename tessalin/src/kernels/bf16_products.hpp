#pragma once

// The model's CPU matrix products and convolutions in bfloat16, each output accumulated in f32
// and rounded once, on every processor, at the speed of its best product. The tensor library's
// own bfloat16 products accumulate in f32 only where it runs them through oneDNN: on processors
// with AVX-512 (and oneDNN not turned off, as the SONAREL_MAX_CPU_ISA cap below avx512 does).
// Elsewhere its reference path rounds every partial sum to bfloat16, which over a few thousand
// terms costs several percent of each output, and is an order of magnitude slower than its f32
// product. And oneDNN's bfloat16 products are fast only with the bfloat16 dot products: on AVX-512
// without them they run at a sixth of its f32 rate. So the library computes them only on
// processors with AVX512_BF16, and there on tiles whose shape follows from the sizes alone, each
// on one thread (product_tiles.hpp), since its own threading splits a product handed to it whole
// by the team; everywhere else these functions widen the operands to f32: tile by tile for the
// large products (widened_gemm.hpp), whole for the convolutions. Other types and devices go to the
// tensor library unchanged.

#include <cstdint>

#include <torch/types.h>

namespace tessalin::kernels {

// Whether the tensor library's CPU bfloat16 products and convolutions accumulate in f32 here.
bool library_bf16_products_accumulate_in_f32();

// Whether the tensor library computes the model's CPU bfloat16 products here: where they
// accumulate in f32 and the processor has the bfloat16 dot products.
bool library_computes_bf16_products();

// Whether a product of these operands takes the widened path: CPU bfloat16 where the library
// does not compute it.
bool widens_bf16_product(const torch::Tensor& a, const torch::Tensor& b);

// torch::matmul(a, b).
torch::Tensor matmul(const torch::Tensor& a, const torch::Tensor& b);

// out = a b, or out += a b when `accumulate`: a [M, K], b [K, N], out [M, N], all of one type
// (out's columns adjacent when it is widened; other shapes are the library's, which reports them).
void matmul_into(torch::Tensor& out, const torch::Tensor& a, const torch::Tensor& b, bool accumulate);

// torch::linear(x, weight, bias) for any number of rows.
torch::Tensor library_linear(const torch::Tensor& x, const torch::Tensor& weight, const torch::Tensor& bias);

// torch::conv1d(x, weight, bias, stride, padding, dilation, groups).
torch::Tensor conv1d(const torch::Tensor& x, const torch::Tensor& weight, const torch::Tensor& bias,
                     std::int64_t stride, std::int64_t padding, std::int64_t dilation, std::int64_t groups);

}  // namespace tessalin::kernels
