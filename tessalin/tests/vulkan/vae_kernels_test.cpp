// The audio VAE's kernels on the device against the CPU's f32 computation of the same values
// (the weights as the device stores them): the Snake terms, the Snake operands, the fused
// Snake/depthwise/Snake pass, the tail and the noise injection, on shapes that cross the tiles,
// with weights in parts, and again at a binding limit that splits every activation.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/types.h>

#include "audiovae/snake_kernel.hpp"
#include "audiovae/time_major_kernels.hpp"
#include "vulkan/kernels/depthwise_conv.hpp"
#include "vulkan/kernels/noise_injection.hpp"
#include "vulkan/kernels/snake_rows.hpp"
#include "vulkan/kernels/snake_tail.hpp"
#include "vulkan/kernels/snake_terms.hpp"
#include "vulkan/support/buffers.hpp"
#include "vulkan/support/device_values.hpp"
#include "vulkan/support/vulkan_harness.hpp"
#include "vulkan/vae_values.hpp"

namespace tessalin::vulkan {
namespace {

using vae_values::close;
using vae_values::same_bits;
using vae_values::values_of;

// Draws count values in [low, high) from the caller's generator, so each check's seed fixes every
// value it draws, in order.
std::vector<float> uniform(std::size_t count, std::mt19937& generator, float low, float high) {
    std::uniform_real_distribution<float> draw(low, high);
    std::vector<float> values(count);
    for (float& v : values) v = draw(generator);
    return values;
}

// Rounds each value as a weight of type stores it, so the host computes with exactly the values
// the device reads from f16.
std::vector<float> as_weights(std::vector<float> values, ElementType type) {
    for (float& v : values) v = testing::weight_value(type, v);
    return values;
}

// Copies values into a new f32 tensor and reshapes it; the element count must match the shape.
torch::Tensor tensor(const std::vector<float>& values, std::vector<std::int64_t> shape) {
    return torch::tensor(values, torch::kFloat32).reshape(shape);
}

// A Snake's alpha (spread over [0.3, 1.8]) and, when affine, a conditioning row of two tables,
// on the host and as device terms.
struct Snake {
    // scale and shift stay empty unless affine; cpu() then uses ones and zeros in their place.
    std::vector<float> alpha, scale, shift;
    testing::DeviceVector device_alpha;
    testing::DeviceMatrix scale_table, shift_table;
    DeviceBuffer buffer;
    SnakeTerms terms;

    // The terms are recorded into the stream's batch but not run here. They are on the device once
    // a later wait ends that batch, such as the one in the next upload or in read_values.
    Snake(CommandStream& stream, std::uint32_t channels, bool affine, ElementType type, std::mt19937& generator) {
        alpha = as_weights(uniform(channels, generator, 0.3f, 1.8f), type);
        device_alpha = testing::upload_vector(stream, alpha, type);
        // SnakeTerms::bytes sizes the buffer for channels, with room for the affine terms when
        // affine is set.
        buffer = *stream.device().allocate(SnakeTerms::bytes(channels, affine), MemoryKind::Device);
        terms = SnakeTerms{buffer.view(), channels, affine};
        record_snake_alpha(stream, device_alpha.vector, terms);
        if (affine) {
            // Row 1 of tables of two rows, in parts of one row.
            const std::vector<float> scales = as_weights(uniform(2 * channels, generator, 0.5f, 1.5f), type);
            const std::vector<float> shifts = as_weights(uniform(2 * channels, generator, -1.0f, 1.0f), type);
            scale.assign(scales.begin() + channels, scales.end());
            shift.assign(shifts.begin() + channels, shifts.end());
            // With part_rows 1 each table has two parts of one row, so the lookup of row 1 must go
            // to the second part.
            scale_table = testing::upload_matrix(stream, scales, 2, channels, type, 1);
            shift_table = testing::upload_matrix(stream, shifts, 2, channels, type, 1);
            // The bool picks which term the row fills: false with the scale table, true with the
            // shift table.
            record_snake_affine_row(stream, scale_table.matrix, 1, false, terms);
            record_snake_affine_row(stream, shift_table.matrix, 1, true, terms);
        }
    }

    // The CPU's terms of this Snake (Snake1d and its 1 / (alpha + 1e-9) in f32).
    SnakeRowTerms cpu() const {
        // Built from the same stored alpha as the device. The clamp keeps the inverse finite:
        // alpha 0 gives 1 / 1e-9, and an alpha whose sum with 1e-9 is 0 gives the largest float
        // rather than infinity.
        const torch::Tensor a = torch::tensor(alpha, torch::kFloat32);
        const double bound = std::numeric_limits<float>::max();
        const auto channels = static_cast<std::int64_t>(alpha.size());
        return SnakeRowTerms{a, a.add(1e-9).reciprocal().clamp(-bound, bound),
                             scale.empty() ? torch::ones({channels}) : torch::tensor(scale, torch::kFloat32),
                             shift.empty() ? torch::zeros({channels}) : torch::tensor(shift, torch::kFloat32)};
    }

    // The CPU's activation of x [T, C] (time-major): its fused Snake kernel, [T, C].
    torch::Tensor cpu_activation(const torch::Tensor& x) const {
        // snake_kernel takes channel-major [1, C, T], so x [T, C] is transposed on the way in and
        // back to [T, C] on the way out.
        const SnakeRowTerms t = cpu();
        const torch::Tensor channel_major = x.t().unsqueeze(0).contiguous();
        return snake_kernel(channel_major, SnakeChannelTerms{t.alpha, t.inverse_alpha, t.scale, t.bias}, 0)
            .squeeze(0)
            .t()
            .contiguous();
    }
};

// Packed activations: rows back to back, cols floats each, with both sizes narrowed to 32 bits.
Activations packed(const DeviceBuffer& buffer, std::uint64_t rows, std::uint64_t cols) {
    return Activations::packed(buffer.view(), static_cast<std::uint32_t>(rows), static_cast<std::uint32_t>(cols));
}

// values counts floats, not bytes.
DeviceBuffer output_buffer(CommandStream& stream, std::uint64_t values) {
    return *stream.device().allocate(values * sizeof(float), MemoryKind::Device);
}

// A binding of at most 16 KiB: 4096 floats, part of each activation below, and room for the 54
// frames a dilation of 9 reaches back.
DeviceOptions capped_bindings() {
    // E.g. 150 frames of 37 channels are 5550 floats, more than one 4096-float binding holds, so
    // the kernels must split the activation into several bindings.
    DeviceOptions options;
    options.binding_range_cap = 16 * 1024;
    return options;
}

struct OperandCase {
    std::uint32_t frames, channels;
    SnakeWindows windows;
    bool affine;
};

// Each row of out from the CPU's activation, as record_snake_rows lays out its operand.
std::vector<float> expected_operand(const torch::Tensor& activation, const OperandCase& c, std::uint32_t rows) {
    // Zero-filled, so the taps that the loop skips because they reach before frame 0 read as zero.
    std::vector<float> out(std::size_t{rows} * c.windows.taps * c.channels, 0.0f);
    const std::vector<float> act = values_of(activation);
    for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t k = 0; k < c.windows.taps; ++k) {
            // Tap k of row r reads frame r * row_step + k * dilation - pad. E.g. with dilation 9,
            // pad 54 and row_step 1, row 0's seven taps fall on frames -54, -45, ..., 0, so only
            // tap 6 is read.
            const std::int64_t frame = std::int64_t{r} * c.windows.row_step + std::int64_t{k} * c.windows.dilation -
                                       std::int64_t{c.windows.pad};
            if (frame < 0) continue;
            // Each row holds taps blocks of channels values, matching an output of taps * channels
            // columns.
            for (std::uint32_t ch = 0; ch < c.channels; ++ch)
                out[(std::size_t{r} * c.windows.taps + k) * c.channels + ch] = act[frame * c.channels + ch];
        }
    }
    return out;
}

void check_operands(CommandStream& stream) {
    std::mt19937 generator(11);
    // The first case uses default windows; the others vary pad, taps and dilation, with and
    // without affine terms.
    for (const OperandCase& c : {
             OperandCase{120, 37, SnakeWindows{}, false},
             OperandCase{120, 37, SnakeWindows{.pad = 1}, true},          // an up-sampling's operand
             OperandCase{48, 19, SnakeWindows{.pad = 3}, false},          // a down-sampling's
             OperandCase{30, 19, SnakeWindows{7, 3, 1, 18}, false},      // a dense unit's windows
             OperandCase{30, 19, SnakeWindows{7, 9, 1, 54}, true},
         }) {
        SCOPED_TRACE(std::to_string(c.frames) + " frames of " + std::to_string(c.channels) + ", " +
                     std::to_string(c.windows.taps) + " taps, dilation " + std::to_string(c.windows.dilation) +
                     ", pad " + std::to_string(c.windows.pad));
        const Snake snake(stream, c.channels, c.affine, ElementType::F32, generator);
        const std::vector<float> x = uniform(std::size_t{c.frames} * c.channels, generator, -3.0f, 3.0f);
        const DeviceBuffer x_buffer = testing::upload_floats(stream, x);
        // With one tap and a row step of 1, row r reads frame r - pad, so frames + pad rows cover
        // every frame after pad leading zero rows. E.g. 120 frames with pad 1 give 121 rows.
        const std::uint32_t rows = c.windows.taps == 1 ? c.frames + c.windows.pad : c.frames;
        const DeviceBuffer out = output_buffer(stream, std::uint64_t{rows} * c.windows.taps * c.channels);
        record_snake_rows(stream, packed(x_buffer, c.frames, c.channels), snake.terms, c.windows,
                          packed(out, rows, c.windows.taps * c.channels));
        const std::vector<float> actual =
            testing::read_values<float>(stream, out.view(), std::uint64_t{rows} * c.windows.taps * c.channels);
        // The same polynomial sine, every product and sum rounded alike: the CPU's bits.
        EXPECT_TRUE(same_bits(actual, expected_operand(snake.cpu_activation(tensor(x, {c.frames, c.channels})), c, rows)));
    }
}

struct DepthwiseCase {
    std::uint32_t frames, channels, dilation;
    bool snakes;
    std::uint32_t part_rows;
    ElementType type;
};

void check_depthwise(CommandStream& stream) {
    std::mt19937 generator(12);
    // Seed 12 fixes the values of all five cases, drawn in order, so inserting a case changes the
    // values of every case after it.
    for (const DepthwiseCase& c : {
             // Frames past a tile of 64 and its halo; channels past a tile of 32.
             DepthwiseCase{150, 37, 1, true, 0, ElementType::F32},
             DepthwiseCase{150, 37, 3, true, 16, ElementType::F32},
             DepthwiseCase{150, 37, 9, true, 0, ElementType::F16},
             DepthwiseCase{70, 6, 1, false, 0, ElementType::F32},  // the decoder's first, plain
             DepthwiseCase{1, 40, 9, true, 0, ElementType::F32},
         }) {
        SCOPED_TRACE(std::to_string(c.frames) + " frames of " + std::to_string(c.channels) + ", dilation " +
                     std::to_string(c.dilation) + (c.snakes ? ", snakes" : "") +
                     (c.type == ElementType::F16 ? ", f16" : ", f32"));
        // Both Snakes are drawn whether or not c.snakes is set, which keeps the generator's
        // sequence the same for the values drawn after them.
        const Snake first(stream, c.channels, false, c.type, generator);
        const Snake second(stream, c.channels, false, c.type, generator);
        // Seven taps per channel, stored as row ch of a [C, 7] weight.
        const std::vector<float> weight = as_weights(uniform(std::size_t{c.channels} * 7, generator, -0.5f, 0.5f), c.type);
        const std::vector<float> bias = as_weights(uniform(c.channels, generator, -1.0f, 1.0f), c.type);
        const std::vector<float> x = uniform(std::size_t{c.frames} * c.channels, generator, -3.0f, 3.0f);
        const testing::DeviceMatrix device_weight =
            testing::upload_matrix(stream, weight, c.channels, 7, c.type, c.part_rows);
        const testing::DeviceVector device_bias = testing::upload_vector(stream, bias, c.type);
        const DeviceBuffer x_buffer = testing::upload_floats(stream, x);
        const DeviceBuffer out = output_buffer(stream, x.size());
        record_depthwise_conv(stream, packed(x_buffer, c.frames, c.channels), c.snakes ? &first.terms : nullptr,
                              DepthwiseConv{&device_weight.matrix, device_bias.vector, c.dilation},
                              c.snakes ? &second.terms : nullptr, packed(out, c.frames, c.channels));
        const std::vector<float> actual = testing::read_values<float>(stream, out.view(), x.size());

        // The CPU function takes the taps as [K, C].
        const torch::Tensor taps = tensor(weight, {c.channels, 7}).t().contiguous();  // [K, C]
        std::vector<float> expected;
        if (c.snakes) {
            // A batch of one, time-major: [1, T, C].
            const torch::Tensor input = tensor(x, {1, c.frames, c.channels});
            torch::Tensor result = torch::empty_like(input);
            snake_depthwise_snake(input, first.cpu(), DepthwiseTaps{taps, torch::tensor(bias), c.dilation},
                                  second.cpu(), result);
            expected = values_of(result);
        } else {
            // The same order of sums: the bias, then the taps from the oldest.
            expected.resize(x.size());
            for (std::uint32_t t = 0; t < c.frames; ++t)
                for (std::uint32_t ch = 0; ch < c.channels; ++ch) {
                    float acc = bias[ch];
                    for (std::uint32_t k = 0; k < 7; ++k) {
                        // Tap 6 is the current frame, and tap k lies 6 - k dilations back; frames
                        // before 0 read as zero. E.g. dilation 3, t 4, k 4: 4 - 2 * 3 = -2, so the
                        // tap reads a zero.
                        const std::int64_t frame = std::int64_t{t} - std::int64_t{6 - k} * c.dilation;
                        const float v = frame < 0 ? 0.0f : x[frame * c.channels + ch];
                        acc += weight[ch * 7 + k] * v;
                    }
                    expected[std::size_t{t} * c.channels + ch] = acc;
                }
        }
        // Bit-equal, not merely close: the device must keep this order of sums and its rounding.
        EXPECT_TRUE(same_bits(actual, expected));
    }
}

void check_tail(CommandStream& stream) {
    std::mt19937 generator(13);
    // The weight is one row of channels * 7 values and the bias a single value: a convolution from
    // channels down to one output per frame.
    for (const auto& [frames, channels, type] : {std::tuple{300u, 4u, ElementType::F32},
                                                 std::tuple{130u, 37u, ElementType::F32},  // chunks of 16 and a rest
                                                 std::tuple{129u, 32u, ElementType::F16}}) {
        SCOPED_TRACE(std::to_string(frames) + " frames of " + std::to_string(channels));
        const Snake snake(stream, channels, false, type, generator);
        const std::vector<float> weight = as_weights(uniform(std::size_t{channels} * 7, generator, -0.3f, 0.3f), type);
        const std::vector<float> bias = as_weights({0.25f}, type);
        const std::vector<float> x = uniform(std::size_t{frames} * channels, generator, -3.0f, 3.0f);
        // One part, since part_rows defaults to 0.
        const testing::DeviceMatrix device_weight = testing::upload_matrix(stream, weight, 1, channels * 7, type);
        const testing::DeviceVector device_bias = testing::upload_vector(stream, bias, type);
        const DeviceBuffer x_buffer = testing::upload_floats(stream, x);
        const DeviceBuffer out = output_buffer(stream, frames);
        record_snake_tail(stream, packed(x_buffer, frames, channels), snake.terms, device_weight.matrix,
                          device_bias.vector, packed(out, frames, 1));
        const std::vector<float> actual = testing::read_values<float>(stream, out.view(), frames);
        // The CPU sums in its own order, and its tanh is its library's.
        const torch::Tensor taps = tensor(weight, {channels, 7}).t().contiguous();
        const torch::Tensor expected =
            snake_single_channel_conv(tensor(x, {1, frames, channels}), snake.cpu(), taps, bias[0]).tanh();
        EXPECT_TRUE(close(actual, values_of(expected), 2e-6));
    }
}

void check_noise(CommandStream& stream) {
    std::mt19937 generator(14);
    // 200 frames of 37 channels are 7400 floats, past the 4096 that a capped binding holds.
    const std::uint32_t frames = 200;
    const std::uint32_t channels = 37;
    const std::vector<float> x = uniform(std::size_t{frames} * channels, generator, -3.0f, 3.0f);
    const std::vector<float> h = uniform(x.size(), generator, -3.0f, 3.0f);
    const std::vector<float> noise = uniform(frames, generator, -2.0f, 2.0f);
    const DeviceBuffer x_buffer = testing::upload_floats(stream, x);
    const DeviceBuffer h_buffer = testing::upload_floats(stream, h);
    const DeviceBuffer noise_buffer = testing::upload_floats(stream, noise);
    // The result is written into x in place; noise and h are only read, which is why x_buffer is
    // the one read back below.
    record_noise_injection(stream, packed(x_buffer, frames, channels), packed(noise_buffer, frames, 1),
                           packed(h_buffer, frames, channels));
    std::vector<float> expected = x;
    // One noise value per frame scales all of that frame's channels, and i / channels is the
    // frame. E.g. i 40 with 37 channels is frame 1.
    for (std::size_t i = 0; i < x.size(); ++i) expected[i] = x[i] + h[i] * noise[i / channels];
    EXPECT_TRUE(same_bits(testing::read_values<float>(stream, x_buffer.view(), x.size()), expected));
}

// The same members as StreamTest: the binary's shared device and a new stream for each test.
class VaeKernels : public ::testing::Test {
protected:
    std::shared_ptr<Device> device_ = testing::test_device();
    std::unique_ptr<CommandStream> stream_ = testing::make_stream(device_);
};

TEST_F(VaeKernels, FormTheSnakeTermsAsTheCpuDoes) {
    // Alphas of every kind: ordinary, zero, the one that cancels 1e-9, tiny, negative, large.
    std::vector<float> alpha = {0.7f, 0.0f, -1e-9f, 1e-30f, -2.5f, 40.0f, 1.0f / 3.0f, 1e-7f};
    // 300 ordinary alphas follow the eight edge cases.
    std::mt19937 generator(10);
    for (float v : uniform(300, generator, 0.01f, 3.0f)) alpha.push_back(v);
    for (const ElementType type : {ElementType::F32, ElementType::F16}) {
        SCOPED_TRACE(type == ElementType::F16 ? "f16" : "f32");
        // For f16 the expected values are the rounded alphas, since those are what the device
        // reads.
        const std::vector<float> stored = as_weights(alpha, type);
        const auto channels = static_cast<std::uint32_t>(alpha.size());
        const testing::DeviceVector device_alpha = testing::upload_vector(*stream_, stored, type);
        // Without affine terms the buffer holds 2 * channels floats: the alphas, then their
        // inverses.
        const DeviceBuffer buffer = output_buffer(*stream_, 2 * channels);
        record_snake_alpha(*stream_, device_alpha.vector, SnakeTerms{buffer.view(), channels, false});
        const std::vector<float> terms = testing::read_values<float>(*stream_, buffer.view(), 2 * channels);
        const torch::Tensor a = torch::tensor(stored, torch::kFloat32);
        const double bound = std::numeric_limits<float>::max();
        // The first half must be the stored alpha, bit for bit.
        EXPECT_TRUE(same_bits(std::vector<float>(terms.begin(), terms.begin() + channels), stored));
        // The second half must be the clamped inverse, computed in f32 as the CPU computes it. The
        // -1e-9 entry cancels the added 1e-9, and the clamp turns its infinite inverse into the
        // largest float.
        EXPECT_TRUE(same_bits(std::vector<float>(terms.begin() + channels, terms.end()),
                              values_of(a.add(1e-9).reciprocal().clamp(-bound, bound))));
    }
}

TEST_F(VaeKernels, WriteSnakeOperandsWithTheCpusBits) { check_operands(*stream_); }

TEST_F(VaeKernels, TakeTheLibrarySineBeyondTheReducedRange) {
    // |alpha v| in the thousands to hundreds of thousands: the polynomial's reduction is no
    // longer exact there.
    std::mt19937 generator(15);
    const std::uint32_t channels = 8;
    const Snake snake(*stream_, channels, false, ElementType::F32, generator);
    // Values up to 1e5 in size, times alphas in [0.3, 1.8].
    const std::vector<float> x = uniform(std::size_t{40} * channels, generator, -1e5f, 1e5f);
    const DeviceBuffer x_buffer = testing::upload_floats(*stream_, x);
    const DeviceBuffer out = output_buffer(*stream_, x.size());
    record_snake_rows(*stream_, packed(x_buffer, 40, channels), snake.terms, SnakeWindows{}, packed(out, 40, channels));
    const torch::Tensor v = tensor(x, {40, channels});
    const SnakeRowTerms t = snake.cpu();
    // The reference calls torch's sine directly: v + sin²(alpha v) times the inverse alpha,
    // without scale or shift.
    const torch::Tensor expected = v + torch::sin(t.alpha * v).pow(2) * t.inverse_alpha;
    // Compared within 1e-5 rather than bit for bit, since the reference sine is the library's.
    EXPECT_TRUE(close(testing::read_values<float>(*stream_, out.view(), x.size()), values_of(expected), 1e-5));
}

TEST_F(VaeKernels, RunTheDepthwisePassWithTheCpusBits) { check_depthwise(*stream_); }

TEST_F(VaeKernels, FinishTheDecoderAsTheCpusTail) { check_tail(*stream_); }

TEST_F(VaeKernels, InjectNoiseSharedByTheChannelsOfAFrame) { check_noise(*stream_); }

// A device of its own with bindings capped at 16 KiB, on the shared instance. The four checks
// share its one stream, and since each check seeds its own generator, they draw the same values as
// the tests above.
TEST(VaeKernelsAtTheBindingLimit, SplitEveryActivationAndKeepTheBits) {
    // If creation fails, make_test_device records the failure and returns null.
    const auto device = testing::make_test_device(capped_bindings());
    const auto stream = testing::make_stream(device);
    {
        // Each trace names its check in any failure message that comes from inside it.
        SCOPED_TRACE("operands");
        check_operands(*stream);
    }
    {
        SCOPED_TRACE("depthwise");
        check_depthwise(*stream);
    }
    {
        SCOPED_TRACE("tail");
        check_tail(*stream);
    }
    {
        SCOPED_TRACE("noise");
        check_noise(*stream);
    }
}

}  // namespace
}  // namespace tessalin::vulkan
