#include "kernels/f32_gemm.hpp"

#include <ATen/ATen.h>

#ifdef TESSALIN_HAVE_DNNL
#include <dnnl.h>
#endif

namespace tessalin::kernels {

void f32_gemm(const F32GemmArgs& g) {
    if (g.m <= 0 || g.n <= 0) return;
#ifdef TESSALIN_HAVE_DNNL
    const dnnl_status_t status = dnnl_sgemm('N', g.b_transposed ? 'T' : 'N', g.m, g.n, g.k, 1.0f, g.a, g.lda, g.b,
                                            g.ldb, g.beta, g.c, g.ldc);
    if (status == dnnl_success) return;
#endif
    const auto f32 = at::TensorOptions().dtype(at::kFloat);
    const at::Tensor a = at::from_blob(const_cast<float*>(g.a), {g.m, g.k}, {g.lda, 1}, f32);
    const at::Tensor b = g.b_transposed
                             ? at::from_blob(const_cast<float*>(g.b), {g.k, g.n}, {1, g.ldb}, f32)
                             : at::from_blob(const_cast<float*>(g.b), {g.k, g.n}, {g.ldb, 1}, f32);
    at::Tensor c = at::from_blob(g.c, {g.m, g.n}, {g.ldc, 1}, f32);
    if (g.beta != 0.0f)
        at::addmm_out(c, c, a, b);
    else
        at::mm_out(c, a, b);
}

}  // namespace tessalin::kernels
