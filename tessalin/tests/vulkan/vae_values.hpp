#pragma once

// What the tests of the audio VAE on the device compare with: host tensors as vectors, the same
// bits, and agreement within a relative tolerance.

#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <torch/types.h>

namespace tessalin::vulkan::vae_values {

inline std::vector<float> values_of(const torch::Tensor& t) {
    const torch::Tensor c = t.to(torch::kFloat32).contiguous();
    return std::vector<float>(c.data_ptr<float>(), c.data_ptr<float>() + c.numel());
}

// The first differences, where two vectors should hold the same bits.
inline ::testing::AssertionResult same_bits(const std::vector<float>& actual, const std::vector<float>& expected) {
    if (actual.size() != expected.size())
        return ::testing::AssertionFailure() << actual.size() << " values, expected " << expected.size();
    auto failure = ::testing::AssertionFailure();
    std::size_t differ = 0;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        if (std::memcmp(&actual[i], &expected[i], sizeof(float)) != 0 && differ++ < 5)
            failure << "value " << i << " is " << actual[i] << ", expected " << expected[i] << "; ";
    }
    return differ == 0 ? ::testing::AssertionSuccess() : failure << differ << " of " << actual.size() << " differ";
}

// |a - b| <= tolerance * (1 + |b|) everywhere; the failure names the worst value.
inline ::testing::AssertionResult close(const std::vector<float>& actual, const std::vector<float>& expected,
                                        double tolerance) {
    if (actual.size() != expected.size())
        return ::testing::AssertionFailure() << actual.size() << " values, expected " << expected.size();
    double worst = 0.0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        const double d = std::abs(double{actual[i]} - expected[i]) / (1.0 + std::abs(double{expected[i]}));
        if (!(d <= worst)) {
            worst = d;
            at = i;
        }
    }
    if (worst <= tolerance) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "value " << at << " is " << actual[at] << ", expected " << expected[at]
                                         << " (relative difference " << worst << ")";
}

}  // namespace tessalin::vulkan::vae_values
