#pragma once

// Shared helpers of the kernel tests: the instruction sets to run every case on (those this
// processor lacks are reported and left out), and closeness checks against a float64
// reference scaled by the magnitude of the summed terms and, in bfloat16, against the f32
// product of the same values rounded once.

#include <cmath>
#include <iterator>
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

// x · wᵀ + b of the same values in f32 (the tensor library's f32 product, which no bfloat16 path
// or instruction-set cap touches), rounded once to x's type.
inline torch::Tensor rounded_f32_product(const torch::Tensor& x, const torch::Tensor& w, const torch::Tensor& b) {
    const torch::Tensor bias = b.defined() ? b.to(torch::kFloat32) : torch::Tensor();
    return torch::linear(x.to(torch::kFloat32), w.to(torch::kFloat32), bias).to(x.scalar_type());
}

// A kernel's product `y` of x · wᵀ + b against the float64 reference and against the f32 product
// of the same values. A bfloat16 result rounds an f32 sum once, so it may differ from the rounded
// f32 product by the one rounding of each (one bfloat16 ulp together, at most 2^-7 relative) and by
// what the different summation orders leave in f32.
inline void expect_product_matches(const torch::Tensor& y, const torch::Tensor& x, const torch::Tensor& w,
                                   const torch::Tensor& b, bool bf16) {
    const torch::Tensor scale = product_magnitude(x, w, b);
    EXPECT_LE(worst_ratio(y, reference_product(x, w, b), scale, bf16 ? kBf16Relative : 0.0, 1e-5), 1.0);
    EXPECT_LE(worst_ratio(y, rounded_f32_product(x, w, b), scale, bf16 ? kBf16Relative : 0.0, 1e-5), 1.0);
}

// Rows of one bfloat16 element each whose products with a weight of 1.5 are exact in f32 (or
// overflow it) and must each be rounded once as the tensor library rounds f32 to bfloat16: ties to
// even (up and down, either sign), a plain round down, a large value, products past the largest
// float, infinities, a NaN and a zero. product_rounding_weight() is the [1, 1] weight.
inline torch::Tensor product_rounding_rows() {
    const float values[] = {1.0f + 0x1p-7f,  1.0f + 3 * 0x1p-7f, -(1.0f + 0x1p-7f), -(1.0f + 3 * 0x1p-7f),
                            0x1p100f * (1.0f + 0x1p-7f), 2.0f - 0x1p-7f,        0x1.fep127f,
                            -0x1.fep127f,    INFINITY,           -INFINITY,         NAN,
                            0.0f};
    return torch::tensor(std::vector<float>(std::begin(values), std::end(values))).reshape({-1, 1}).to(torch::kBFloat16);
}

inline torch::Tensor product_rounding_weight() { return torch::full({1, 1}, 1.5f).to(torch::kBFloat16); }

// Whether y equals the rounded f32 product element for element, NaN where it is NaN.
inline bool rounds_as_the_library(const torch::Tensor& y, const torch::Tensor& x, const torch::Tensor& w) {
    const torch::Tensor expected = rounded_f32_product(x, w, torch::Tensor()).to(torch::kFloat32);
    const torch::Tensor actual = y.to(torch::kFloat32);
    return torch::equal(actual.isnan(), expected.isnan()) &&
           torch::equal(actual.nan_to_num(0.0, INFINITY, -INFINITY), expected.nan_to_num(0.0, INFINITY, -INFINITY));
}

}  // namespace tessalin::kernels_test
