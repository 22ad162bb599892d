#pragma once

// The product of a few rows with a weight matrix stored as the tensor library keeps a linear
// layer's weight ([out, in], each output's weights contiguous): y[m, n] = sum_k x[m, k] w[n, k]
// (+ bias[n]), accumulated in f32 and rounded once. Built for the small row counts of decoding
// (1 to a few dozen rows), where the weights stream through once and the rows stay in cache.
// Each output is summed in the same order whatever range of outputs a call covers, so
// splitting the outputs over threads does not change the result.

#include <cstdint>

#include "kernels/kernel_isa.hpp"

namespace tessalin::kernels {

enum class ElementType { Float32, BFloat16 };

inline std::int64_t element_bytes(ElementType type) { return type == ElementType::BFloat16 ? 2 : 4; }

struct RowMatmulArgs {
    ElementType type = ElementType::Float32;  // of x, w, bias and y alike
    const void* x = nullptr;   // [rows, k], row stride x_stride (elements)
    std::int64_t x_stride = 0;
    const void* w = nullptr;   // [n, k], row stride w_stride (elements)
    std::int64_t w_stride = 0;
    const void* bias = nullptr;  // [n] or null
    void* y = nullptr;         // [rows, n], row stride y_stride (elements)
    std::int64_t y_stride = 0;
    std::int64_t rows = 0;
    std::int64_t k = 0;
};

// Computes outputs n_begin..n_end-1 of every row with the given instruction set, which the
// processor must support (see isa_supported).
void row_matmul(const RowMatmulArgs& args, std::int64_t n_begin, std::int64_t n_end, KernelIsa isa);

// The per-instruction-set bodies behind row_matmul: portable, AVX2 with FMA and AVX-512 for both
// element types (bfloat16 widened to f32 for the multiply-adds), and AVX-512 with the bfloat16 dot
// products for bfloat16 alone.
void row_matmul_portable(const RowMatmulArgs& args, std::int64_t n_begin, std::int64_t n_end);
void row_matmul_avx2(const RowMatmulArgs& args, std::int64_t n_begin, std::int64_t n_end);
void row_matmul_avx512(const RowMatmulArgs& args, std::int64_t n_begin, std::int64_t n_end);
void row_matmul_avx512_bf16(const RowMatmulArgs& args, std::int64_t n_begin, std::int64_t n_end);

}  // namespace tessalin::kernels
