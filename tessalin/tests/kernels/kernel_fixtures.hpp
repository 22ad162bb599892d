#pragma once

// Shared helpers of the kernel tests: the instruction sets to run every case on (those this
// processor lacks are reported and left out), and closeness checks against a float64
// reference scaled by the magnitude of the summed terms.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/types.h>

#include "kernels/kernel_isa.hpp"

namespace tessalin::kernels_test {

inline std::vector<kernels::KernelIsa> isas_to_test() {
    std::vector<kernels::KernelIsa> isas;
    for (auto isa : {kernels::KernelIsa::Portable, kernels::KernelIsa::Avx2, kernels::KernelIsa::Avx512,
                     kernels::KernelIsa::Avx512Bf16}) {
        if (kernels::isa_supported(isa))
            isas.push_back(isa);
        else
            std::printf("note: %s not run here, its paths are not tested\n", std::string(kernels::isa_name(isa)).c_str());
    }
    return isas;
}

// Largest |actual - expected| / (rel * |expected| + abs * scale + tiny) over all elements: at most
// 1 when every element is within tolerance.
inline double worst_ratio(const torch::Tensor& actual, const torch::Tensor& expected, const torch::Tensor& scale,
                          double rel, double abs) {
    const torch::Tensor a = actual.to(torch::kFloat64);
    const torch::Tensor e = expected.to(torch::kFloat64);
    const torch::Tensor bound = e.abs() * rel + scale.to(torch::kFloat64) * abs + 1e-30;
    return ((a - e).abs() / bound).max().item<double>();
}

// Rounding tolerance of bfloat16 results (half an ulp is 2^-9 relative), with room for the
// f32 accumulation order.
constexpr double kBf16Relative = 1.0 / 128.0;

// x · wᵀ + b in float64.
inline torch::Tensor reference_product(const torch::Tensor& x, const torch::Tensor& w, const torch::Tensor& b) {
    torch::Tensor y = torch::matmul(x.to(torch::kFloat64), w.to(torch::kFloat64).t());
    if (b.defined()) y = y + b.to(torch::kFloat64);
    return y;
}

// |x| · |w|ᵀ + |b| in float64: the size of the summed terms, the scale of the absolute tolerance.
inline torch::Tensor product_magnitude(const torch::Tensor& x, const torch::Tensor& w, const torch::Tensor& b) {
    torch::Tensor s = torch::matmul(x.to(torch::kFloat64).abs(), w.to(torch::kFloat64).abs().t());
    if (b.defined()) s = s + b.to(torch::kFloat64).abs();
    return s;
}

// A kernel's product `y` of x · wᵀ + b against the float64 reference and against the tensor
// library's own linear, the oracle of the model's forward passes.
inline void expect_product_matches(const torch::Tensor& y, const torch::Tensor& x, const torch::Tensor& w,
                                   const torch::Tensor& b, bool bf16) {
    const torch::Tensor scale = product_magnitude(x, w, b);
    EXPECT_LE(worst_ratio(y, reference_product(x, w, b), scale, bf16 ? kBf16Relative : 0.0, 1e-5), 1.0);
    EXPECT_LE(worst_ratio(y, torch::linear(x, w, b), scale, bf16 ? 2 * kBf16Relative : 0.0, bf16 ? 1e-3 : 1e-5), 1.0);
}

}  // namespace tessalin::kernels_test
