// The linear products on the device against the CPU path's own float32 chains they stand for:
// the norm before a projection, the MLP's down projection of SiLU(gate) * up added to the stream,
// a projection with its bias and SiLU (the time embedding, the stop head), and the scalar
// quantizer's levels. Both sides sum in f32, each in its own order.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "kernels/fused_elementwise.hpp"
#include "kernels/fused_norm.hpp"
#include "kernels/linear_rows.hpp"
#include "minicpm4/primitives.hpp"
#include "vulkan/kernels/linear.hpp"
#include "vulkan/support/buffers.hpp"
#include "vulkan/support/device_values.hpp"
#include "vulkan/support/vulkan_harness.hpp"

namespace tessalin::vulkan {
namespace {

// 2^-24. The bound allows 48 of these per unit of summed term size, plus 8 relative to the result.
constexpr double kUnit = 0x1p-24;
constexpr float kEps = 1e-6f;
// Scale applied to the product before it is added to the residual stream.
constexpr double kResidualScale = 0.35;
// Levels are round(tanh(v) * 9) / 9, so there are 19 of them, from -1 to 1 in steps of 1/9.
constexpr double kQuantizeScale = 9.0;

// Makes an f32 contiguous copy so that the values come out in row-major order.
std::vector<float> host_values(const torch::Tensor& t) {
    const torch::Tensor c = t.to(torch::kFloat32).contiguous();
    return {c.data_ptr<float>(), c.data_ptr<float>() + c.numel()};
}

// A [rows, cols] f32 tensor on the device.
struct DeviceRows {
    DeviceBuffer buffer;
    // A view into `buffer`, so it is valid only while this struct holds the buffer.
    Activations rows;
};
DeviceRows upload_rows(CommandStream& stream, const torch::Tensor& t) {
    DeviceRows d{testing::upload_floats(stream, host_values(t)), {}};
    d.rows = Activations::packed(d.buffer.view(), static_cast<std::uint32_t>(t.size(0)),
                                 static_cast<std::uint32_t>(t.size(1)));
    return d;
}
torch::Tensor read_rows(CommandStream& stream, const DeviceRows& d) {
    // rows * cols is widened to 64 bits before multiplying.
    const auto values = testing::read_values<float>(stream, d.buffer.view(), std::uint64_t{d.rows.rows} * d.rows.cols);
    return torch::tensor(values).reshape({d.rows.rows, d.rows.cols});
}

// Weights as the device holds them (f16), and as the CPU's f32 path takes the same values.
struct Weights {
    torch::Tensor cpu;
    testing::DeviceMatrix device;
};
Weights weights(CommandStream& stream, std::int64_t out, std::int64_t in) {
    // Uniform in [-1, 1), rounded through f16 so that the CPU side uses exactly the values the
    // device holds.
    const torch::Tensor w = (torch::rand({out, in}) * 2 - 1).to(torch::kHalf).to(torch::kFloat32);
    return {w, testing::upload_matrix(stream, host_values(w), out, in, ElementType::F16)};
}
struct Vector {
    torch::Tensor cpu;
    testing::DeviceVector device;
};
Vector vector_of(CommandStream& stream, const torch::Tensor& values) {
    // Rounded through f16 for the same reason as the weights.
    const torch::Tensor v = values.to(torch::kHalf).to(torch::kFloat32);
    return {v, testing::upload_vector(stream, host_values(v), ElementType::F16)};
}

LinearInput input_of(const DeviceRows& x, InputTransform transform = InputTransform::None) {
    LinearInput input;
    input.x = x.rows;
    input.transform = transform;
    return input;
}
LinearOutput output_of(const DeviceRows& y) {
    LinearOutput output;
    output.y = y.rows;
    return output;
}

// Within a few ulps of the summed terms' size (each side's rounding), where `size` is
// |input| |W|^T (+ |bias|, + |residual|) in f64.
void expect_near_cpu(const torch::Tensor& device, const torch::Tensor& cpu, const torch::Tensor& size) {
    // Absolute errors are computed in f64 so that the comparison adds no rounding of its own.
    const torch::Tensor error = (device.to(torch::kFloat64) - cpu.to(torch::kFloat64)).abs();
    const torch::Tensor bound = size.to(torch::kFloat64) * (48 * kUnit) + cpu.to(torch::kFloat64).abs() * (8 * kUnit);
    // On failure, reports the largest ratio of error to bound.
    EXPECT_TRUE((error <= bound).all().item<bool>())
        << "worst error over bound " << (error / bound).max().item<double>();
}

// For output j of a row this is the sum over k of |input_k| |W_jk|, the scale of the rounding in
// that dot product.
torch::Tensor term_size(const torch::Tensor& input, const torch::Tensor& w) {
    return torch::matmul(input.to(torch::kFloat64).abs(), w.to(torch::kFloat64).abs().t());
}

class LinearProductsAgainstTheCpu : public ::testing::TestWithParam<std::int64_t> {
protected:
    // Seeding with the row count makes each instantiation reproducible and different from the
    // others.
    void SetUp() override { torch::manual_seed(static_cast<std::uint64_t>(GetParam())); }
    std::int64_t rows() const { return GetParam(); }
    std::shared_ptr<Device> device_ = testing::test_device();
    std::unique_ptr<CommandStream> stream_ = testing::make_stream(device_);
};

TEST_P(LinearProductsAgainstTheCpu, NormThenProjection) {
    const torch::Tensor x = torch::randn({rows(), 256}) * 3;
    // Gains lie in [1, 1.5).
    const Vector gain = vector_of(*stream_, 1 + 0.5 * torch::rand({256}));
    const Weights w = weights(*stream_, 320, 256);
    const torch::Tensor normed = fused_rms_norm(x, gain.cpu, kEps);
    const torch::Tensor cpu = kernels::linear(normed, w.cpu, {});

    const DeviceRows dx = upload_rows(*stream_, x);
    const DeviceRows dy = upload_rows(*stream_, torch::zeros({rows(), 320}));
    // The kernel normalizes the input itself, so the device gets the raw x and the gain.
    LinearInput input = input_of(dx, InputTransform::RmsNorm);
    input.norm_gain = gain.device.vector;
    input.norm_eps = kEps;
    record_linear(*stream_, w.device.matrix, input, output_of(dy));
    expect_near_cpu(read_rows(*stream_, dy), cpu, term_size(normed, w.cpu));
}

TEST_P(LinearProductsAgainstTheCpu, GatedDownProjectionAddedToTheStream) {
    // Gate and up halves of 512 each; the gated input the weights see has 512 columns.
    const torch::Tensor gate_up = torch::randn({rows(), 2 * 512}) * 2;
    const torch::Tensor h = torch::randn({rows(), 256});
    const Weights w = weights(*stream_, 256, 512);
    const torch::Tensor gated = fused_silu_mul(gate_up, 512);
    const torch::Tensor cpu = fused_scaled_add(h, kernels::linear(gated, w.cpu, {}), kResidualScale);

    const DeviceRows dx = upload_rows(*stream_, gate_up);
    const DeviceRows dh = upload_rows(*stream_, h);
    LinearOutput output = output_of(dh);
    // The output and the residual are the same buffer, so the sum overwrites h in place.
    output.residual = dh.rows;
    output.residual_scale = static_cast<float>(kResidualScale);
    record_linear(*stream_, w.device.matrix, input_of(dx, InputTransform::SiluGate), output);
    // The bound covers |h| plus the product's term size at the residual scale.
    expect_near_cpu(read_rows(*stream_, dh), cpu, h.abs() + term_size(gated, w.cpu) * kResidualScale);
}

TEST_P(LinearProductsAgainstTheCpu, ProjectionWithBiasThenSilu) {
    const torch::Tensor x = torch::randn({rows(), 256});
    const Weights w = weights(*stream_, 320, 256);
    const Vector bias = vector_of(*stream_, torch::randn({320}));
    const torch::Tensor cpu = tessalin::silu(kernels::linear(x, w.cpu, bias.cpu));

    const DeviceRows dx = upload_rows(*stream_, x);
    const DeviceRows dy = upload_rows(*stream_, torch::zeros({rows(), 320}));
    LinearOutput output = output_of(dy);
    output.bias = bias.device.vector;
    output.activation = OutputActivation::Silu;
    record_linear(*stream_, w.device.matrix, input_of(dx), output);
    // The bias adds its own magnitude to the sum being rounded.
    expect_near_cpu(read_rows(*stream_, dy), cpu, term_size(x, w.cpu) + bias.cpu.abs());
}

TEST_P(LinearProductsAgainstTheCpu, QuantizerLevels) {
    // Small inputs and bias keep v moderate, where tanh * 9 spreads over many levels rather than
    // saturating at ±1; the final check asks for more than 8 distinct levels.
    const torch::Tensor x = torch::randn({rows(), 256}) * 0.05;
    const Weights w = weights(*stream_, 64, 256);
    const Vector bias = vector_of(*stream_, torch::randn({64}) * 0.5);
    const torch::Tensor v = kernels::linear(x, w.cpu, bias.cpu);
    const torch::Tensor cpu = torch::round(torch::tanh(v) * kQuantizeScale) / kQuantizeScale;

    const DeviceRows dx = upload_rows(*stream_, x);
    const DeviceRows dy = upload_rows(*stream_, torch::zeros({rows(), 64}));
    LinearOutput output = output_of(dy);
    output.bias = bias.device.vector;
    output.activation = OutputActivation::Quantize;
    output.activation_scale = static_cast<float>(kQuantizeScale);
    record_linear(*stream_, w.device.matrix, input_of(dx), output);
    const torch::Tensor device = read_rows(*stream_, dy);
    // The same level, but where the argument lies within rounding of a half (either neighbour).
    const torch::Tensor t = torch::tanh(v.to(torch::kFloat64)) * kQuantizeScale;
    // Marks arguments within 1e-4 of a half, where the two sides' rounding may pick either
    // neighbouring level.
    const torch::Tensor near_half = ((t - t.trunc()).abs() - 0.5).abs() < 1e-4;
    // Compares in units of levels, with a tolerance far below one level.
    const torch::Tensor same = (device * kQuantizeScale - cpu * kQuantizeScale).abs() < 1e-3;
    EXPECT_TRUE((same | near_half).all().item<bool>());
    EXPECT_GT(std::get<0>(torch::_unique(cpu)).numel(), 8) << "the case reaches several levels";
}

// The decode steps (1 row), the estimator's doubled batch (22), and a prefill (65).
INSTANTIATE_TEST_SUITE_P(Rows, LinearProductsAgainstTheCpu, ::testing::Values(1, 22, 65));

}  // namespace
}  // namespace tessalin::vulkan
