#pragma once

// The matrix product of the processors whose f32 multiply-adds the hand-written bodies run at
// their peak and whose bfloat16 the tensor library does not multiply itself (AVX2 with FMA):
// c = a b (+ bias) or c = c + a b (+ bias), every output summed in f32 in k order from zero in one
// accumulator lane and rounded once, whatever the thread count. The right operand comes as
// panels of 16 outputs (row_matmul_packed.hpp), either a weight's kept panel copy or packed from
// the matrix as each share of the work needs it; the left one as rows of f32 read in place, or of
// bfloat16 widened to f32 first.
//
// The output is cut into shares of a few row tiles by a few panels, claimed by the threads as
// they get to them, so that a thread the scheduler holds back delays only the share it has. Each
// share runs the inner size in blocks that keep its rows in the core's cache while its panels
// stream past; the sums of one block are resumed in the next, exactly.

#include <cstdint>

#include "kernels/kernel_isa.hpp"
#include "kernels/row_matmul.hpp"

namespace tessalin::kernels {

// Whether panel_gemm runs on `isa` here: AVX2 (the level whose body it has), when this process
// may run it.
bool panel_gemm_runs_on(KernelIsa isa);

// Which threads a product runs on: the compute threads bound to the caller (parallel_loop.hpp), or
// the tensor library's own (library_parallel_for.hpp), for the passes that alternate the two.
enum class ProductThreads { Compute, Library };

// How the left operand's rows are made ready before the multiply-adds, when they are not f32
// rows to be read in place. Each row is made once, for all the threads, in f32.
enum class RowSource {
    Rows,    // a [m, k] in a_type: f32 read in place, bfloat16 widened
    Gated,   // a [m, 2k] in a_type: silu(gate) * up of each row, as fused_silu_mul rounds it
    Normed,  // a [m, k] in a_type: each row's RMS norm with `gain` and `eps`, as fused_rms_norm rounds it
};

struct PanelGemmArgs {
    ElementType type = ElementType::Float32;  // of b (or its panels), the bias, c and the residual
    // The left operand: rows of `a_type`, lda elements apart (row_source says how to read them).
    const void* a = nullptr;
    ElementType a_type = ElementType::Float32;
    std::int64_t lda = 0;
    RowSource row_source = RowSource::Rows;
    const float* gain = nullptr;  // [k], for Normed rows
    float eps = 0.0f;
    // The right operand, one of: `panels`, as pack_weight_panels wrote them for [n, k]; or `b`,
    // [n, k] with rows ldb apart when b_transposed (a linear layer's weight), else [k, n].
    const void* panels = nullptr;
    const void* b = nullptr;
    std::int64_t ldb = 0;
    bool b_transposed = false;
    const void* bias = nullptr;  // [n] or null
    void* c = nullptr;           // [m, n], rows ldc apart
    std::int64_t ldc = 0;
    // With a residual [m, n] (rows ldr apart; c itself to accumulate), c = residual + y, else
    // c = y, where y is a b + bias rounded to `type`, and with `scaled` rounded again after a
    // multiplication by `scale` (as fused_scaled_add adds a branch to the residual stream). With
    // `residual_in_f32`, y is the f32 sum itself, and the output is rounded once.
    const void* residual = nullptr;
    std::int64_t ldr = 0;
    bool scaled = false;
    float scale = 1.0f;
    bool residual_in_f32 = false;
    std::int64_t m = 0;
    std::int64_t n = 0;
    std::int64_t k = 0;
};

// The arguments of c = a b for row-major matrices all of `type`: a [m, k], b [k, n] (or [n, k] when
// b_transposed), c [m, n]; everything else as PanelGemmArgs starts it.
PanelGemmArgs matrix_product(ElementType type, const void* a, std::int64_t lda, const void* b, std::int64_t ldb,
                             bool b_transposed, void* c, std::int64_t ldc, std::int64_t m, std::int64_t n,
                             std::int64_t k);

// Runs the product with the body of `isa` (panel_gemm_runs_on must hold) on `threads`.
void panel_gemm(const PanelGemmArgs& args, KernelIsa isa, ProductThreads threads);

}  // namespace tessalin::kernels
