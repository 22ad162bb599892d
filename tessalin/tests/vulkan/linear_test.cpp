// The linear products on the device against a float64 computation of the same values (the
// weights as the device stores them): every kernel, shape edge, input transform, activation and
// residual, the layouts rows may have, weights split at the binding limit, and the same bits
// from the same call.

#include "vulkan/kernels/linear.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "vulkan/kernels/linear_plan.hpp"
#include "vulkan/support/buffers.hpp"
#include "vulkan/support/device_values.hpp"
#include "vulkan/support/vulkan_harness.hpp"

namespace tessalin::vulkan {
namespace {

// The unit roundoff of f32.
constexpr double kUnit = 0x1p-24;
constexpr float kEps = 1e-5f;
constexpr float kQuantizeScale = 9.0f;

enum class Layout {
    Packed,
    Strided,      // rows further apart than their width, from an offset
    Grouped,      // groups of 3 rows, the groups further apart (heads of a cache)
    Overlapping,  // input rows of two frames, a frame apart (a causal convolution's view)
    Columns,      // a column range of wider rows
};

enum class Residual { None, Separate, InPlace };

struct Case {
    std::uint32_t rows;
    std::uint32_t in;
    std::uint32_t out;
    ElementType type = ElementType::F16;
    InputTransform transform = InputTransform::None;
    OutputActivation activation = OutputActivation::None;
    bool bias = false;
    Residual residual = Residual::None;
    Layout layout = Layout::Packed;
    std::uint32_t part_rows = 0;  // the weight in parts of this many rows (0: one part)
    float residual_scale = 1.0f;
};

std::string describe(const Case& c) {
    std::string text = std::to_string(c.rows) + " rows, " + std::to_string(c.in) + " -> " + std::to_string(c.out);
    text += c.type == ElementType::F16 ? ", f16" : ", f32";
    if (c.transform == InputTransform::RmsNorm) text += ", RMS norm";
    if (c.transform == InputTransform::SiluGate) text += ", SiLU gate";
    if (c.activation == OutputActivation::Silu) text += ", SiLU";
    if (c.activation == OutputActivation::Quantize) text += ", quantized";
    if (c.bias) text += ", bias";
    if (c.residual == Residual::Separate) text += ", residual";
    if (c.residual == Residual::InPlace) text += ", residual in place";
    const char* layouts[] = {"packed", "strided", "grouped", "overlapping", "columns"};
    text += std::string(", ") + layouts[static_cast<int>(c.layout)];
    if (c.part_rows) text += ", parts of " + std::to_string(c.part_rows);
    return text;
}

// Rows laid out in a host vector as `layout` lays them out on the device.
struct HostRows {
    Activations layout;         // without its buffer
    std::vector<float> values;  // the whole buffer

    std::uint64_t at(std::uint32_t r, std::uint32_t c) const { return layout.element_offset(r, c); }
    Activations on(const DeviceBuffer& buffer) const {
        Activations placed = layout;
        placed.buffer = buffer.view();
        return placed;
    }
};

HostRows make_rows(Layout layout, std::uint32_t rows, std::uint32_t cols, bool input) {
    HostRows h;
    Activations& l = h.layout;
    l.rows = rows;
    l.cols = cols;
    l.row_stride = cols;
    switch (layout) {
        case Layout::Packed: break;
        case Layout::Strided:
            l.offset = 3;
            l.row_stride = cols + 5;
            break;
        case Layout::Grouped:
            l.offset = 2;
            l.row_stride = cols + 1;
            l.group_rows = 3;
            l.group_stride = 3 * std::uint64_t{cols + 1} + 7;
            break;
        case Layout::Overlapping:
            if (input) {
                l.offset = 1;
                l.row_stride = cols / 2;
            }
            break;
        case Layout::Columns:
            l.offset = input ? 4 : 5;
            l.row_stride = cols + (input ? 9 : 11);
            break;
    }
    // The last row ends last in every layout here; a few values beyond it stay unread.
    h.values.assign(h.at(rows - 1, cols - 1) + 4, 0.0f);
    return h;
}

// Uniform values in [-scale, scale) from a fixed generator.
void fill(std::vector<float>& values, std::mt19937& generator, float scale) {
    std::uniform_real_distribution<float> uniform(-scale, scale);
    for (float& v : values) v = uniform(generator);
}

struct Expected {
    std::vector<double> value;      // [rows, out]
    std::vector<double> magnitude;  // the size of what is summed into each
    std::vector<double> before;     // the quantizer's argument tanh(v) * scale
};

double silu(double v) { return v / (1.0 + std::exp(-v)); }

// A product laid out on the host and on the device, with its expected result.
struct Product {
    Case c;
    HostRows x, y, residual;
    std::vector<float> weight, bias, gain;
    testing::DeviceMatrix device_weight;
    testing::DeviceVector device_bias, device_gain;
    DeviceBuffer x_buffer, y_buffer, residual_buffer;

    Product(CommandStream& stream, const Case& product) : c(product) {
        std::mt19937 generator(c.rows * 7919u + c.in * 131u + c.out);
        const std::uint32_t x_cols = c.transform == InputTransform::SiluGate ? 2 * c.in : c.in;
        x = make_rows(c.layout, c.rows, x_cols, true);
        y = make_rows(c.layout, c.rows, c.out, false);
        residual = make_rows(Layout::Packed, c.rows, c.out, false);
        // Gates within [-4, 4], where the exponential is exact to a few ulps.
        fill(x.values, generator, c.transform == InputTransform::SiluGate ? 4.0f : 1.0f);
        fill(y.values, generator, 1.0f);
        fill(residual.values, generator, 1.0f);
        weight.resize(std::size_t{c.out} * c.in);
        fill(weight, generator, 1.0f);
        for (float& w : weight) w = testing::weight_value(c.type, w);
        bias.resize(c.out);
        fill(bias, generator, 1.0f);
        for (float& b : bias) b = testing::weight_value(c.type, b);
        gain.resize(c.in);
        fill(gain, generator, 0.5f);
        for (float& g : gain) g = testing::weight_value(c.type, 1.0f + g);

        device_weight = testing::upload_matrix(stream, weight, c.out, c.in, c.type, c.part_rows);
        device_bias = testing::upload_vector(stream, bias, c.type);
        device_gain = testing::upload_vector(stream, gain, c.type);
        x_buffer = testing::upload_floats(stream, x.values);
        y_buffer = testing::upload_floats(stream, y.values);
        residual_buffer = testing::upload_floats(stream, residual.values);
    }

    void record(CommandStream& stream, const LinearPlan* plan = nullptr) const {
        LinearInput input;
        input.x = x.on(x_buffer);
        input.transform = c.transform;
        if (c.transform == InputTransform::RmsNorm) {
            input.norm_gain = device_gain.vector;
            input.norm_eps = kEps;
        }
        LinearOutput output;
        output.y = y.on(y_buffer);
        if (c.bias) output.bias = device_bias.vector;
        output.activation = c.activation;
        output.activation_scale = kQuantizeScale;
        if (c.residual == Residual::Separate) output.residual = residual.on(residual_buffer);
        if (c.residual == Residual::InPlace) output.residual = y.on(y_buffer);
        output.residual_scale = c.residual_scale;
        if (plan)
            record_linear_with_plan(stream, device_weight.matrix, input, output, *plan);
        else
            record_linear(stream, device_weight.matrix, input, output);
    }

    std::vector<float> result(CommandStream& stream) const {
        const std::vector<float> all = testing::read_values<float>(stream, y_buffer.view(), y.values.size());
        std::vector<float> rows(std::size_t{c.rows} * c.out);
        for (std::uint32_t r = 0; r < c.rows; ++r)
            for (std::uint32_t o = 0; o < c.out; ++o) rows[std::size_t{r} * c.out + o] = all[y.at(r, o)];
        return rows;
    }

    Expected expected() const {
        Expected e;
        e.value.resize(std::size_t{c.rows} * c.out);
        e.magnitude.resize(e.value.size());
        e.before.resize(e.value.size());
        std::vector<double> in(c.in);
        for (std::uint32_t r = 0; r < c.rows; ++r) {
            double squares = 0.0;
            for (std::uint32_t k = 0; k < c.in; ++k) squares += double{x.values[x.at(r, k)]} * x.values[x.at(r, k)];
            const double inverse = 1.0 / std::sqrt(squares / c.in + double{kEps});
            for (std::uint32_t k = 0; k < c.in; ++k) {
                const double v = x.values[x.at(r, k)];
                if (c.transform == InputTransform::None) in[k] = v;
                if (c.transform == InputTransform::RmsNorm) in[k] = v * inverse * gain[k];
                if (c.transform == InputTransform::SiluGate) in[k] = silu(v) * x.values[x.at(r, c.in + k)];
            }
            for (std::uint32_t o = 0; o < c.out; ++o) {
                double sum = 0.0;
                double size = 0.0;
                for (std::uint32_t k = 0; k < c.in; ++k) {
                    const double term = in[k] * weight[std::size_t{o} * c.in + k];
                    sum += term;
                    size += std::abs(term);
                }
                if (c.bias) {
                    sum += bias[o];
                    size += std::abs(bias[o]);
                }
                const std::size_t i = std::size_t{r} * c.out + o;
                if (c.activation == OutputActivation::Silu) sum = silu(sum);
                if (c.activation == OutputActivation::Quantize) {
                    e.before[i] = std::tanh(sum) * kQuantizeScale;
                    sum = std::nearbyint(e.before[i]) / kQuantizeScale;
                }
                if (c.residual != Residual::None) {
                    const double base = c.residual == Residual::InPlace ? y.values[y.at(r, o)]
                                                                        : residual.values[residual.at(r, o)];
                    sum = base + sum * c.residual_scale;
                    size = std::abs(base) + size * std::abs(c.residual_scale);
                }
                e.value[i] = sum;
                e.magnitude[i] = size;
            }
        }
        return e;
    }
};

// Every output within a few ulps of the magnitude of what it sums (more where the input is
// transformed first); quantized outputs on their level, or a neighbour where the argument lies
// within rounding of a half.
void expect_close(const Case& c, const std::vector<float>& actual, const Expected& expected) {
    const double ulps = c.transform == InputTransform::None ? 16.0 : 32.0;
    std::size_t reported = 0;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        bool ok;
        if (c.activation == OutputActivation::Quantize && c.residual == Residual::None) {
            const double t = expected.before[i];
            const double near_half = std::abs(std::abs(t - std::trunc(t)) - 0.5);
            const double level = actual[i] * double{kQuantizeScale};
            ok = std::abs(level - std::nearbyint(t)) < 1e-4 ||
                 (near_half < 1e-4 && std::abs(level - std::round(t)) <= 1.0 + 1e-4);
        } else {
            const double tolerance = ulps * kUnit * expected.magnitude[i] + 8 * kUnit * std::abs(expected.value[i]);
            ok = std::abs(actual[i] - expected.value[i]) <= tolerance;
        }
        if (!ok && reported++ < 5)
            ADD_FAILURE() << describe(c) << ": output " << i << " is " << actual[i] << ", expected "
                          << expected.value[i] << " (terms of size " << expected.magnitude[i] << ")";
    }
}

// A device whose bindings take at most 64 KiB.
DeviceOptions capped_bindings() {
    DeviceOptions options;
    options.binding_range_cap = 64 * 1024;
    return options;
}

class LinearProducts : public ::testing::Test {
protected:
    void run(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(describe(c));
            Product product(*stream_, c);
            product.record(*stream_);
            expect_close(c, product.result(*stream_), product.expected());
        }
    }
    std::shared_ptr<Device> device_ = testing::test_device();
    std::unique_ptr<CommandStream> stream_ = testing::make_stream(device_);
};

TEST_F(LinearProducts, MatchFloat64AcrossTheKernelsAndTheirTileEdges) {
    std::vector<Case> cases;
    // Rows on both sides of the switch between the kernels and of the tiles' rows; inner sizes
    // that are no multiple of a vector, a team's run or a tile; outputs a group leaves partial.
    for (std::uint32_t rows : {1u, 2u, 3u, 7u, 8u, 9u, 22u, 64u, 65u, 300u})
        for (std::uint32_t in : {1u, 7u, 64u, 1000u}) cases.push_back({rows, in, 63, ElementType::F16});
    for (std::uint32_t rows : {1u, 8u, 22u, 65u})
        for (std::uint32_t out : {1u, 2u, 257u}) {
            cases.push_back({rows, 64, out, ElementType::F16});
            cases.push_back({rows, 7, out, ElementType::F32});
            cases.push_back({rows, 1000, out, ElementType::F32});
        }
    // The realistic widths: a long inner dimension, and many outputs.
    for (std::uint32_t rows : {1u, 3u, 22u}) {
        cases.push_back({rows, 4096, 2, ElementType::F16});
        cases.push_back({rows, 64, 4096, ElementType::F16});
    }
    cases.push_back({1, 4096, 63, ElementType::F32});
    run(cases);
}

TEST_F(LinearProducts, TransformTheirInputAndFinishTheirOutput) {
    std::vector<Case> cases;
    for (std::uint32_t rows : {1u, 3u, 8u, 9u, 22u, 65u})
        for (ElementType type : {ElementType::F16, ElementType::F32}) {
            // Inner sizes the norm's 32 partial sums do not divide, and a long one.
            cases.push_back({rows, 1000, 63, type, InputTransform::RmsNorm});
            cases.push_back({rows, 7, 63, type, InputTransform::RmsNorm});
            cases.push_back({rows, 1000, 63, type, InputTransform::SiluGate});
            cases.push_back({rows, 64, 257, type, InputTransform::None, OutputActivation::Silu, true});
            cases.push_back({rows, 64, 257, type, InputTransform::None, OutputActivation::Quantize, true});
            Case residual{rows, 64, 257, type, InputTransform::None, OutputActivation::None, true, Residual::Separate};
            residual.residual_scale = 0.25f;
            cases.push_back(residual);
            residual.residual = Residual::InPlace;
            cases.push_back(residual);
        }
    cases.push_back({2, 4096, 63, ElementType::F16, InputTransform::RmsNorm});
    // The down projection of an MLP: gate and up fused, the sum added to the stream in place.
    cases.push_back({1, 1024, 64, ElementType::F16, InputTransform::SiluGate, OutputActivation::None, false,
                     Residual::InPlace});
    cases.push_back({22, 1024, 64, ElementType::F16, InputTransform::SiluGate, OutputActivation::None, false,
                     Residual::InPlace});
    run(cases);
}

TEST_F(LinearProducts, ReadAndWriteRowsWhereverTheyLie) {
    std::vector<Case> cases;
    for (Layout layout : {Layout::Strided, Layout::Grouped, Layout::Overlapping, Layout::Columns})
        for (std::uint32_t rows : {1u, 7u, 9u, 65u}) {
            cases.push_back({rows, 64, 63, ElementType::F16, InputTransform::None, OutputActivation::None, true,
                             Residual::None, layout});
            cases.push_back({rows, 100, 63, ElementType::F32, InputTransform::RmsNorm, OutputActivation::None, false,
                             Residual::InPlace, layout});
        }
    run(cases);
}

TEST_F(LinearProducts, TakeWeightsSplitIntoParts) {
    std::vector<Case> cases;
    for (std::uint32_t rows : {1u, 3u, 22u, 65u}) {
        cases.push_back({rows, 64, 257, ElementType::F16, InputTransform::None, OutputActivation::None, true,
                         Residual::Separate, Layout::Packed, 37});
        cases.push_back({rows, 7, 257, ElementType::F32, InputTransform::RmsNorm, OutputActivation::Silu, true,
                         Residual::InPlace, Layout::Columns, 100});
    }
    run(cases);
}

TEST_F(LinearProducts, RunEveryRowCountOnEitherKernel) {
    // The rows kernel in runs of its row cap, the tiled kernel on a single row: either plan
    // computes any product (the benchmark compares them at the switch).
    const DeviceLimits& limits = device_->limits();
    for (const Case& c : {Case{22, 64, 63}, Case{3, 1000, 63, ElementType::F32, InputTransform::RmsNorm},
                          Case{1, 64, 257, ElementType::F16, InputTransform::SiluGate}}) {
        SCOPED_TRACE(describe(c));
        for (const LinearPlan& plan : {plan_rows_kernel(limits, std::min(c.rows, 4u), c.in, c.type),
                                       plan_tiles_kernel(limits, c.rows, c.in, c.out, c.type)}) {
            Product product(*stream_, c);
            product.record(*stream_, &plan);
            expect_close(c, product.result(*stream_), product.expected());
        }
    }
}

TEST(LinearProductsAtTheBindingLimit, SplitWeightsAndRowsToFitEachBinding) {
    // A binding of at most 64 KiB: weights of 257 x 300 halves (154 KB) come in parts of 109 rows,
    // as the device copies split them; 300 input rows of 64 floats (77 KB) are taken in runs.
    const auto device = testing::make_test_device(capped_bindings());
    const auto stream = testing::make_stream(device);
    for (const Case& c : {Case{3, 300, 257, ElementType::F16, InputTransform::None, OutputActivation::None, true,
                               Residual::None, Layout::Packed, 109},
                          Case{22, 300, 257, ElementType::F16, InputTransform::RmsNorm, OutputActivation::None, false,
                               Residual::Separate, Layout::Packed, 109},
                          Case{300, 64, 63, ElementType::F32, InputTransform::None, OutputActivation::None, true,
                               Residual::InPlace, Layout::Strided},
                          Case{300, 64, 63, ElementType::F16, InputTransform::SiluGate, OutputActivation::None, false,
                               Residual::None, Layout::Grouped}}) {
        SCOPED_TRACE(describe(c));
        Product product(*stream, c);
        const StreamCounters before = stream->counters();
        product.record(*stream);
        expect_close(c, product.result(*stream), product.expected());
        EXPECT_GE(stream->counters().weight_bytes_read - before.weight_bytes_read, product.device_weight.matrix.bytes());
        // Every row through every part once, however the runs and parts fall.
        EXPECT_EQ(stream->counters().flops - before.flops, 2u * c.rows * c.in * c.out);
    }
}

TEST_F(LinearProducts, CountTheWeightBytesTheyReadAndTheirFlops) {
    Case c{3, 64, 257, ElementType::F16, InputTransform::RmsNorm, OutputActivation::None, true};
    c.part_rows = 100;
    Product product(*stream_, c);
    stream_->reset_counters();
    product.record(*stream_);
    // The matrix, the bias and the norm's gain, once.
    EXPECT_EQ(stream_->counters().weight_bytes_read, (257u * 64u + 257u + 64u) * 2u);
    EXPECT_EQ(stream_->counters().flops, 2u * 3u * 64u * 257u);
    EXPECT_EQ(stream_->counters().dispatches, 3u);
    ASSERT_TRUE(stream_->wait().has_value());
}

TEST_F(LinearProducts, GiveTheSameBitsEveryTime) {
    for (const Case& c : {Case{3, 1000, 257, ElementType::F16, InputTransform::RmsNorm},
                          Case{65, 1000, 257, ElementType::F16, InputTransform::SiluGate}}) {
        SCOPED_TRACE(describe(c));
        Product product(*stream_, c);
        product.record(*stream_);
        const std::vector<float> first = product.result(*stream_);
        product.record(*stream_);
        const std::vector<float> second = product.result(*stream_);
        EXPECT_EQ(std::memcmp(first.data(), second.data(), first.size() * sizeof(float)), 0);
    }
}

TEST(LinearProductsOnAnyTeam, GiveTheSameBitsWhateverTheDeviceThreads) {
    // llvmpipe runs the workgroups of a dispatch on LP_NUM_THREADS threads: the sums of a
    // workgroup must not depend on how they are spread.
    std::string first;
    for (const char* threads : {"1", "2", "8"}) {
        SCOPED_TRACE(threads);
        const auto run = ::tessalin::testing::run_child(
            LINEAR_PROBE, {.environment = {std::string("LP_NUM_THREADS=") + threads}});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        ASSERT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 3) << run.out;
        if (first.empty())
            first = run.out;
        else
            EXPECT_EQ(run.out, first);
    }
}

TEST_F(LinearProducts, FailTheStreamOnArgumentsThatDisagree) {
    const Case c{3, 64, 63};
    Product product(*stream_, c);
    LinearInput input;
    input.x = product.x.on(product.x_buffer);
    LinearOutput output;
    output.y = product.y.on(product.y_buffer);
    struct Fault {
        const char* what;
        LinearInput input;
        LinearOutput output;
    };
    LinearOutput narrow = output;
    narrow.y.cols = 62;
    LinearOutput fewer = output;
    fewer.y.rows = 2;
    LinearInput norm_without_gain = input;
    norm_without_gain.transform = InputTransform::RmsNorm;
    LinearInput gate_of_one_width = input;
    gate_of_one_width.transform = InputTransform::SiluGate;
    LinearOutput short_bias = output;
    short_bias.bias = product.device_gain.vector;
    const Fault faults[] = {{"output width", input, narrow},
                            {"rows", input, fewer},
                            {"norm", norm_without_gain, output},
                            {"gate", gate_of_one_width, output},
                            {"bias", input, short_bias}};
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.what);
        record_linear(*stream_, product.device_weight.matrix, fault.input, fault.output);
        const auto waited = stream_->wait();
        ASSERT_FALSE(waited.has_value());
        EXPECT_NE(waited.error().message().find("linear product"), std::string::npos) << waited.error().message();
    }
}

TEST(LinearProductsAtTheBindingLimit, FailWhereOneRowExceedsABinding) {
    const auto device = testing::make_test_device(capped_bindings());
    const auto stream = testing::make_stream(device);
    // A row of 20,000 floats is 80 KB.
    Product product(*stream, {2, 20000, 1, ElementType::F16});
    product.record(*stream);
    const auto waited = stream->wait();
    ASSERT_FALSE(waited.has_value());
    EXPECT_NE(waited.error().message().find("does not fit a binding"), std::string::npos)
        << waited.error().message();
}

}  // namespace
}  // namespace tessalin::vulkan
