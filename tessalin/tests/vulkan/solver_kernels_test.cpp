// The flow-matching solver's kernels against the CPU: the guided step (CFG-Zero* with the fused
// Euler step) against the CPU's fused loop, the patch arithmetic against the tensor expressions
// the CPU's solver writes, and the mean magnitude of the diagnostic line.

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <torch/types.h>

#include "kernels/fused_guidance.hpp"
#include "vulkan/kernels/guidance.hpp"
#include "vulkan/kernels/patch_arithmetic.hpp"
#include "vulkan/support/stream_test.hpp"
#include "vulkan/support/tensor_values.hpp"
#include "vulkan/support/vulkan_harness.hpp"

namespace tessalin::vulkan::solver_kernels_test {
namespace {

using testing::read_rows;
using testing::read_tensor;
using testing::relative_error;
using testing::upload_tensor;

// Checks the flow-matching solver's device kernels against host results. record_guided_step is
// compared with fused_guided_euler_step within 2e-6, record_patch_step and record_extrapolation
// bit for bit with the tensor expressions, and record_mean_magnitude within 1e-6 of torch's mean
// of absolute values. Each case uploads random tensors, records one kernel call on the fixture's
// stream_ and reads the result back. Several outputs sit at an offset inside a larger buffer, so a
// write at the wrong place changes the values read back.
class SolverKernels : public testing::StreamTest {};

TEST_F(SolverKernels, GuidedStepMatchesTheCpuLoop) {
    torch::manual_seed(31);
    struct Case {
        std::int64_t batch;
        std::int64_t frames;
        std::int64_t features;
        std::int64_t stride;  // of the velocity rows
        double cfg;
        bool update;
    };
    // Sequences of fewer values than a workgroup's lanes, of exactly as many, and of more.
    const Case cases[] = {{1, 2, 3, 3, 2.0, true},     {2, 4, 16, 16, 1.5, false}, {3, 2, 64, 64, 2.0, true},
                          {2, 4, 65, 70, 3.0, true},   {1, 1, 1, 1, 0.0, true},    {2, 4, 64, 64, 1.0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.batch) + " x " + std::to_string(c.frames) + " x " + std::to_string(c.features) +
                     " cfg " + std::to_string(c.cfg));
        // The velocity holds 2 * batch sequences, twice the state's; for example, batch 2 and 4
        // frames make 16 rows.
        const std::int64_t rows = 2 * c.batch * c.frames;
        const torch::Tensor stored = torch::randn({rows, c.stride});
        // Only the first `features` columns of each stored row are velocity. In the case of 65
        // features with stride 70, the last 5 columns of every row are skipped.
        const torch::Tensor velocity = stored.narrow(1, 0, c.features).reshape({2 * c.batch, c.frames, c.features});
        torch::Tensor state = torch::randn({c.batch, c.frames, c.features});
        const double dt = 0.3;
        DeviceBuffer velocity_buffer = upload_tensor(*stream_, stored);
        DeviceBuffer state_buffer = upload_tensor(*stream_, state);
        // The guided output sits 5 floats into a buffer 5 floats longer than it, matching the 5
        // passed to packed.
        DeviceBuffer guided_buffer = upload_tensor(*stream_, torch::zeros({c.batch * c.frames * c.features + 5}));
        const auto b = static_cast<std::uint32_t>(c.batch);
        const auto p = static_cast<std::uint32_t>(c.frames);
        const auto d = static_cast<std::uint32_t>(c.features);
        GuidedStep step{.velocity = Activations{velocity_buffer.view(), 0, 2 * b * p, d,
                                                static_cast<std::uint32_t>(c.stride), 0, 0},
                        .batch = b,
                        .frames = p,
                        .features = d,
                        .cfg = c.cfg,
                        .guided = Activations::packed(guided_buffer.view(), b * p, d, 5)};
        // Without an update the step gets no state view. With one, it writes into the state buffer
        // in place with dt 0.3.
        if (c.update) step.update = GuidedStep::Update{Activations::packed(state_buffer.view(), b * p, d), dt};
        record_guided_step(*stream_, step);

        torch::Tensor guided = torch::empty({c.batch, c.frames, c.features});
        torch::Tensor cpu_state = state.clone();
        // The CPU loop gets this empty tensor instead of cpu_state when the device step has no
        // update.
        torch::Tensor no_state;
        fused_guided_euler_step(velocity, c.cfg, dt, guided, c.update ? cpu_state : no_state);
        EXPECT_LE(relative_error(read_rows(*stream_, step.guided), guided.reshape({-1, c.features})), 2e-6);
        const torch::Tensor device_state = read_tensor(*stream_, state_buffer.view(), {c.batch, c.frames, c.features});
        // Without an update, cpu_state stays the clone of the initial state, so this check then
        // compares against untouched values too.
        EXPECT_LE(relative_error(device_state, cpu_state), 2e-6);
        if (!c.update) {
            // Bit for bit: a step without update must leave the state buffer exactly as uploaded.
            EXPECT_TRUE(torch::equal(device_state, state));
        }
    }
}

TEST_F(SolverKernels, PatchArithmeticRoundsAsTheTensorExpressions) {
    torch::manual_seed(32);
    // Counts about a workgroup's 64 values, and more workgroups than one dispatch dimension holds.
    for (std::int64_t count : {1, 63, 64, 65, 64 * 65535 + 65}) {
        SCOPED_TRACE(count);
        const torch::Tensor x = torch::randn({count});
        const torch::Tensor v = torch::randn({count});
        // The largest count, 4194305, needs 65537 workgroups of 64, two more than 65535.
        const auto n = static_cast<std::uint32_t>(count);
        DeviceBuffer x_buffer = upload_tensor(*stream_, x);
        DeviceBuffer v_buffer = upload_tensor(*stream_, v);
        DeviceBuffer out_buffer = upload_tensor(*stream_, torch::zeros({count + 3}));
        const Activations xs = Activations::packed(x_buffer.view(), 1, n);
        const Activations vs = Activations::packed(v_buffer.view(), 1, n);
        // The output starts 3 floats into its buffer, the same offset read_tensor is given below.
        const Activations out = Activations::packed(out_buffer.view(), 1, n, 3);
        const double half_dt = 0.5 * 0.1234567;
        record_patch_step(*stream_, xs, vs, half_dt, out, n);
        // Bit equality: the device must give the float32 result of v * half_dt followed by the
        // subtraction, as the tensor expression computes it.
        EXPECT_TRUE(torch::equal(read_tensor(*stream_, out_buffer.view(), {count}, 3), x - v * half_dt));
        const double factor = 0.7654321;
        // Writes over the same output, so the check below sees only the extrapolation.
        record_extrapolation(*stream_, xs, vs, factor, out, n);
        EXPECT_TRUE(torch::equal(read_tensor(*stream_, out_buffer.view(), {count}, 3), x + (x - v) * factor));
        // xs is both input and output. The host x still holds the old values, which the expected
        // expression uses.
        record_patch_step(*stream_, xs, vs, 0.25, xs, n);  // in place
        EXPECT_TRUE(torch::equal(read_tensor(*stream_, x_buffer.view(), {count}), x - v * 0.25));
    }
}

TEST_F(SolverKernels, MeanMagnitudesOfAVelocityAndOfItsChange) {
    torch::manual_seed(33);
    for (std::int64_t count : {1, 64, 65, 1000}) {
        SCOPED_TRACE(count);
        const torch::Tensor v = torch::randn({count});
        const torch::Tensor previous = torch::randn({count});
        const auto n = static_cast<std::uint32_t>(count);
        DeviceBuffer v_buffer = upload_tensor(*stream_, v);
        DeviceBuffer previous_buffer = upload_tensor(*stream_, previous);
        // Two floats: the first call writes element 0 and the second, through offset 1, writes
        // element 1, so one read returns both.
        DeviceBuffer mean = upload_tensor(*stream_, torch::zeros({2}));
        const Activations vs = Activations::packed(v_buffer.view(), 1, n);
        // With no previous velocity the kernel averages |v|; with one it averages |v - previous|,
        // as the two expectations below show.
        record_mean_magnitude(*stream_, vs, std::nullopt, n, Activations::packed(mean.view(), 1, 1));
        record_mean_magnitude(*stream_, vs, Activations::packed(previous_buffer.view(), 1, n), n,
                              Activations::packed(mean.view(), 1, 1, 1));
        const torch::Tensor means = read_tensor(*stream_, mean.view(), {2});
        EXPECT_NEAR(means[0].item<double>(), v.abs().mean().item<double>(), 1e-6);
        EXPECT_NEAR(means[1].item<double>(), (v - previous).abs().mean().item<double>(), 1e-6);
    }
}

}  // namespace
}  // namespace tessalin::vulkan::solver_kernels_test
