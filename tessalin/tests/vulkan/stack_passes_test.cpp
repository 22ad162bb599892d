// The MiniCPM4 stack on the device against the CPU's stack in float32: the full-sequence pass
// (causal and not, every grouping of heads, with and without rotary tables and depth scaling),
// its cache writes, and several decode steps in a row with and without the padding of shorter
// prompts; the same bits every time; f16 weights close to the f32 result.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/types.h>

#include "forward/forward_fixtures.hpp"
#include "minicpm4/kv_cache.hpp"
#include "vulkan/minicpm4/kv_cache.hpp"
#include "vulkan/minicpm4/minicpm_model.hpp"
#include "vulkan/support/stream_test.hpp"
#include "vulkan/support/tensor_values.hpp"
#include "vulkan/support/vulkan_harness.hpp"
#include "vulkan/voxcpm2/device_weights.hpp"

namespace tessalin::vulkan::stack_passes_test {
namespace {

using testing::read_rows;
using testing::read_tensor;
using testing::relative_error;
using testing::same_bits;
using testing::upload_tensor;

// Runs the MiniCPM4 stack on the device and compares it with the CPU model in float32. It covers
// full-sequence passes over several head groupings and options, decode steps after a prompt
// prefill with and without padded prompts, and the last layer's key/value cache. DeviceStack
// uploads a model's weights and builds DeviceMiniCpm over them, while cpu_steps and device_steps
// build the same run on either side from one StepInputs. Device rows are compared only after
// normed applies the stack's final norm, since the CPU's hidden states carry it. Results must stay
// within kTolerance relative error, repeat bit for bit, and, with f16 weights, stay under -50 dB
// of error; a binding-cap run and two refused requests close the file.
constexpr double kTolerance = 2e-6;

// The fixtures' stack shapes with rotary tables of 128 positions.
std::shared_ptr<MiniCpmModel> make_stack(const forward_test::StackShape& shape) {
    MiniCpm4Config config = forward_test::stack_config(shape);
    // 128 positions cover the longest run here, 70 prompt positions, and the 11 cache slots of the
    // decode tests.
    config.max_position_embeddings = 128;
    config.rope_scaling.original_max_position_embeddings = 64;
    return forward_test::make_stack(config);
}

std::string describe(const forward_test::StackShape& s) {
    return std::to_string(s.heads) + "/" + std::to_string(s.kv_heads) + " heads, " + std::to_string(s.layers) +
           " layers" + (s.rope ? "" : ", no rotary") + (s.mup ? "" : ", no depth scale");
}

// A stack's passes on the device, and its buffers.
struct DeviceStack {
    DeviceWeights weights;
    DeviceMiniCpm stack;

    // Failures are reported with EXPECT because gtest's ASSERT macros work only in functions
    // returning void.
    static DeviceStack make(Device& device, CommandStream& stream, const MiniCpmModel& model, ElementType type) {
        DeviceStack made;
        auto weights = upload_tree(device, stream, model, type);
        EXPECT_TRUE(weights.has_value()) << weights.error().message();
        // The weights are moved into made before create, so the stack is built from the member
        // returned alongside it.
        made.weights = std::move(*weights);
        auto stack = DeviceMiniCpm::create(model, made.weights);
        EXPECT_TRUE(stack.has_value()) << stack.error().message();
        made.stack = std::move(*stack);
        return made;
    }
};

// The final norm of `rows`, read back.
torch::Tensor normed(CommandStream& stream, const DeviceMiniCpm& stack, const Activations& rows) {
    // A fresh zeroed output shaped like rows, so the pass's own rows are left as they were.
    DeviceBuffer out = upload_tensor(stream, torch::zeros({rows.rows, rows.cols}));
    const Activations y = Activations::packed(out.view(), rows.rows, rows.cols);
    // The device pass leaves its rows before the final norm, while the CPU's hidden states come
    // after it (see StepRun), so every comparison of stack output goes through here.
    stack.record_norm(stream, rows, y);
    return read_rows(stream, y);
}

CacheShape cache_shape(const MiniCpmModel& model, std::uint32_t batch, std::uint32_t capacity) {
    const MiniCpm4Config& c = model.config;
    // Field order: layers, batch, key/value heads, capacity, head dimension.
    return CacheShape{static_cast<std::uint32_t>(c.num_hidden_layers), batch,
                      static_cast<std::uint32_t>(c.num_key_value_heads), capacity,
                      static_cast<std::uint32_t>(c.head_dim())};
}

class StackPasses : public testing::StreamTest {};

TEST_F(StackPasses, FullSequencesMatchTheCpuCausallyOrNot) {
    torch::manual_seed(41);
    struct Case {
        forward_test::StackShape shape;
        std::int64_t batch;
        std::int64_t positions;
    };
    // {} is the fixtures' default shape; the other cases change one or two of its fields, and the
    // last is a single token without depth scaling.
    const Case cases[] = {
        {{}, 2, 7},
        {{.heads = 4, .kv_heads = 4}, 1, 70},
        {{.heads = 4, .kv_heads = 1, .layers = 3}, 3, 5},
        {{.rope = false}, 2, 9},
        {{.mup = false}, 1, 1},
    };
    for (const Case& c : cases) {
        const auto model = make_stack(c.shape);
        ASSERT_NE(model, nullptr);
        DeviceStack device = DeviceStack::make(*device_, *stream_, *model, ElementType::F32);
        const torch::Tensor x = torch::randn({c.batch, c.positions, 16});
        const auto rows = static_cast<std::uint32_t>(c.batch * c.positions);
        DeviceBuffer in = upload_tensor(*stream_, x);
        // Output goes to a separate buffer so the input survives for the second, non-causal pass.
        DeviceBuffer out = upload_tensor(*stream_, torch::zeros({rows, 16}));
        const Activations h = Activations::packed(out.view(), rows, 16);
        // Both passes use the same weights and input; only causal differs.
        for (bool causal : {true, false}) {
            SCOPED_TRACE(describe(c.shape) + (causal ? ", causal" : ", every token"));
            auto expected = model->forward(x, causal);
            ASSERT_TRUE(expected.has_value());
            ASSERT_TRUE(device.stack
                            .forward(*stream_, Activations::packed(in.view(), rows, 16), h,
                                     static_cast<std::uint32_t>(c.batch), static_cast<std::uint32_t>(c.positions),
                                     causal)
                            .has_value());
            EXPECT_LE(relative_error(normed(*stream_, device.stack, h), expected->hidden.reshape({rows, 16})),
                      kTolerance);
        }
    }
}

// The prompt through the stack into both caches, then decode steps of random inputs; with
// `lengths`, the padding of the shorter prompts left out of every step.
struct StepRun {
    torch::Tensor prompt_hidden;            // [B * S, H], after the final norm
    std::vector<torch::Tensor> step_hidden;  // [B, H] each
    KvPair last_layer;                       // the last layer's cache [B, kv, capacity, d]
};

constexpr std::int64_t kBatch = 3;
constexpr std::int64_t kPrompt = 6;
constexpr std::int64_t kSteps = 4;
// 11 slots: the 6 prompt positions, the 4 steps, and one spare slot that the comparisons below
// leave out.
constexpr std::int64_t kCapacity = kPrompt + kSteps + 1;

// The prompt is drawn before the steps, so one StepInputs built after seeding gives the CPU and
// device runs the same inputs.
struct StepInputs {
    torch::Tensor prompt = torch::randn({kBatch, kPrompt, 16});
    std::vector<torch::Tensor> steps;
    StepInputs() {
        for (int i = 0; i < kSteps; ++i) steps.push_back(torch::randn({kBatch, 16}));
    }
};

StepRun cpu_steps(const MiniCpmModel& model, const StepInputs& in, const std::vector<std::uint32_t>& lengths) {
    StepRun run;
    // The prompt goes through causally, and its keys and values prefill the cache before the first
    // next_position call.
    auto prompt = model.forward(in.prompt, true);
    EXPECT_TRUE(prompt.has_value());
    run.prompt_hidden = prompt->hidden.reshape({kBatch * kPrompt, 16});
    auto cache = KvCache::create(model.config.num_hidden_layers, kBatch, model.config.num_key_value_heads, kCapacity,
                                 model.config.head_dim(), forward_test::f32_device());
    EXPECT_TRUE(cache.has_value());
    EXPECT_TRUE(cache->prefill(prompt->kv).has_value());
    torch::Tensor mask = torch::zeros({kBatch, kCapacity}, torch::kBool);
    // True marks a padding position to leave out. With kPadded {6, 2, 5}, sequence 1 masks
    // positions 2 to 5 and sequence 2 masks position 5, while a length of 6 narrows to nothing.
    for (std::int64_t b = 0; b < kBatch; ++b) mask[b].narrow(0, lengths[b], kPrompt - lengths[b]).fill_(true);
    for (const torch::Tensor& x : in.steps) {
        auto position = cache->next_position();
        EXPECT_TRUE(position.has_value());
        auto h = model.forward_step(x, *position, cache->layers(), mask);
        EXPECT_TRUE(h.has_value()) << h.error().message();
        run.step_hidden.push_back(*h);
    }
    // Only the last layer's keys and values are kept for comparison.
    run.last_layer = cache->layers().back();
    return run;
}

StepRun device_steps(CommandStream& stream, DeviceMiniCpm& stack, const MiniCpmModel& model, const StepInputs& in,
                     const std::vector<std::uint32_t>& lengths) {
    StepRun run;
    auto cache = DeviceKvCache::create(stream, cache_shape(model, kBatch, kCapacity));
    EXPECT_TRUE(cache.has_value()) << cache.error().message();
    // 18 rows: 3 sequences of 6 prompt positions.
    constexpr auto rows = static_cast<std::uint32_t>(kBatch * kPrompt);
    DeviceBuffer prompt = upload_tensor(stream, in.prompt);
    const Activations x = Activations::packed(prompt.view(), rows, 16);
    // The prompt pass runs in place, x to x, and is given the cache, so it fills the cache as the
    // CPU's prefill does.
    EXPECT_TRUE(stack.forward(stream, x, x, kBatch, kPrompt, true, &*cache).has_value());
    // The cache is told that the prompt filled its first kPrompt positions before next_position is
    // asked for the first step.
    EXPECT_TRUE(cache->filled(kPrompt).has_value());
    run.prompt_hidden = normed(stream, stack, x);
    DeviceBuffer length_buffer = testing::upload_bytes(stream, std::as_bytes(std::span(lengths)));
    // The lengths go up as 32-bit words, alongside the prompt length of 6.
    const DevicePadding padding{length_buffer.view(), kPrompt};
    for (const torch::Tensor& step : in.steps) {
        auto position = cache->next_position();
        EXPECT_TRUE(position.has_value());
        DeviceBuffer input = upload_tensor(stream, step);
        const Activations h = Activations::packed(input.view(), kBatch, 16);
        // Each step runs in place on its own input buffer, then is normed for comparison.
        EXPECT_TRUE(stack.forward_step(stream, h, h, *position, *cache, padding).has_value());
        run.step_hidden.push_back(normed(stream, stack, h));
    }
    const CacheLayerView last = cache->layer(cache->shape().layers - 1);
    // Shape [3, kv heads, 11, head dim], the layout of the CPU cache's last layer.
    const std::vector<std::int64_t> shape{kBatch, static_cast<std::int64_t>(model.config.num_key_value_heads), kCapacity,
                                          static_cast<std::int64_t>(model.config.head_dim())};
    run.last_layer = KvPair{read_tensor(stream, last.keys, shape), read_tensor(stream, last.values, shape)};
    return run;
}

const std::vector<std::uint32_t> kUnpadded{kPrompt, kPrompt, kPrompt};
const std::vector<std::uint32_t> kPadded{kPrompt, 2, 5};

TEST_F(StackPasses, DecodeStepsInARowMatchTheCpuWithAndWithoutPadding) {
    torch::manual_seed(42);
    // The default shape, and one with four query heads sharing a single key/value head.
    for (const forward_test::StackShape& shape :
         {forward_test::StackShape{}, forward_test::StackShape{.heads = 4, .kv_heads = 1}}) {
        const auto model = make_stack(shape);
        ASSERT_NE(model, nullptr);
        DeviceStack device = DeviceStack::make(*device_, *stream_, *model, ElementType::F32);
        const StepInputs in;
        // cpu_steps and device_steps each create fresh caches, so the padded run starts from
        // nothing left by the unpadded one.
        for (const auto* lengths : {&kUnpadded, &kPadded}) {
            SCOPED_TRACE(describe(shape) + (lengths == &kPadded ? ", padded" : ""));
            const StepRun expected = cpu_steps(*model, in, *lengths);
            const StepRun got = device_steps(*stream_, device.stack, *model, in, *lengths);
            EXPECT_LE(relative_error(got.prompt_hidden, expected.prompt_hidden), kTolerance);
            for (int i = 0; i < kSteps; ++i)
                EXPECT_LE(relative_error(got.step_hidden[i], expected.step_hidden[i]), kTolerance) << "step " << i;
            // 10 positions: the prompt's 6 and the 4 steps; the spare eleventh slot is left out.
            const std::int64_t filled = kPrompt + kSteps;
            EXPECT_LE(relative_error(got.last_layer.k.narrow(2, 0, filled), expected.last_layer.k.narrow(2, 0, filled)),
                      kTolerance);
            EXPECT_LE(relative_error(got.last_layer.v.narrow(2, 0, filled), expected.last_layer.v.narrow(2, 0, filled)),
                      kTolerance);
        }
    }
}

TEST_F(StackPasses, GiveTheSameBitsEveryTime) {
    torch::manual_seed(43);
    const auto model = make_stack({});
    ASSERT_NE(model, nullptr);
    DeviceStack device = DeviceStack::make(*device_, *stream_, *model, ElementType::F16);
    const StepInputs in;
    // Both runs use the same stream, weights and inputs, each with a fresh cache, with f16 weights
    // and padded prompts.
    const StepRun first = device_steps(*stream_, device.stack, *model, in, kPadded);
    const StepRun second = device_steps(*stream_, device.stack, *model, in, kPadded);
    EXPECT_TRUE(same_bits(first.prompt_hidden, second.prompt_hidden));
    for (int i = 0; i < kSteps; ++i) EXPECT_TRUE(same_bits(first.step_hidden[i], second.step_hidden[i])) << i;
    // Of the cache, only the keys are compared here.
    EXPECT_TRUE(same_bits(first.last_layer.k, second.last_layer.k));
}

TEST_F(StackPasses, F16WeightsStayCloseToTheF32Result) {
    torch::manual_seed(44);
    const auto model = make_stack({});
    ASSERT_NE(model, nullptr);
    DeviceStack device = DeviceStack::make(*device_, *stream_, *model, ElementType::F16);
    const StepInputs in;
    const StepRun expected = cpu_steps(*model, in, kPadded);
    const StepRun got = device_steps(*stream_, device.stack, *model, in, kPadded);
    // Prompt rows and all step rows in one tensor: 18 + 4 * 3 = 30 rows of 16.
    const torch::Tensor all_got = torch::cat({got.prompt_hidden, torch::cat(got.step_hidden)});
    const torch::Tensor all_expected = torch::cat({expected.prompt_hidden, torch::cat(expected.step_hidden)});
    // A non-finite value would make the dB figure below meaningless, so finiteness is checked
    // first.
    ASSERT_TRUE(torch::isfinite(all_got).all().item<bool>());
    const double db = testing::error_db(all_got, all_expected);
    std::printf("MiniCPM stack, prompt and %d steps, f16 weights against the f32 CPU: %.1f dB\n",
                static_cast<int>(kSteps), db);
    EXPECT_LT(db, -50.0);
}

TEST(StackPassesAtTheBindingLimit, FeedForwardBlocksRunInRowsThatFitABinding) {
    // 50 rows of 48 gate/up values are 9600 bytes: two runs under an 8192-byte binding.
    auto device = testing::make_test_device(DeviceOptions{.binding_range_cap = 8192});
    ASSERT_NE(device, nullptr);
    auto stream = testing::make_stream(device);
    torch::manual_seed(45);
    const auto model = make_stack({});
    ASSERT_NE(model, nullptr);
    DeviceStack passes = DeviceStack::make(*device, *stream, *model, ElementType::F32);
    // 2 sequences of 25 positions make the 50 rows of the comment above.
    const torch::Tensor x = torch::randn({2, 25, 16});
    DeviceBuffer in = upload_tensor(*stream, x);
    const Activations rows = Activations::packed(in.view(), 50, 16);
    // No cache is given, so this is the full-sequence pass alone, in place.
    ASSERT_TRUE(passes.stack.forward(*stream, rows, rows, 2, 25, true).has_value());
    EXPECT_LE(relative_error(normed(*stream, passes.stack, rows), model->forward(x, true)->hidden.reshape({50, 16})),
              kTolerance);
}

TEST_F(StackPasses, RefuseStepsPastTheCacheAndPrefillsOfAnotherBatch) {
    torch::manual_seed(46);
    const auto model = make_stack({});
    ASSERT_NE(model, nullptr);
    DeviceStack device = DeviceStack::make(*device_, *stream_, *model, ElementType::F32);
    // A cache of 2 sequences and 4 positions, against which both requests below are out of range.
    auto cache = DeviceKvCache::create(*stream_, cache_shape(*model, 2, 4));
    ASSERT_TRUE(cache.has_value());
    DeviceBuffer buffer = upload_tensor(*stream_, torch::zeros({3 * 4, 16}));
    const Activations rows = Activations::packed(buffer.view(), 12, 16);
    // 3 sequences of 4 positions against a cache of batch 2, refused with the message below.
    const auto prefill = device.stack.forward(*stream_, rows, rows, 3, 4, true, &*cache);
    ASSERT_FALSE(prefill.has_value());
    EXPECT_EQ(prefill.error().message(), "a prefill of 3 sequences into a key/value cache of 2");
    // Position 4 would be the fifth slot of a 4-slot cache, whose positions run 0 to 3.
    const auto step = device.stack.forward_step(*stream_, rows, rows, 4, *cache, DevicePadding{});
    ASSERT_FALSE(step.has_value());
    EXPECT_EQ(step.error().message(), "MiniCPM4 decode step: position 4 is beyond the KV cache capacity of 4");
}

}  // namespace
}  // namespace tessalin::vulkan::stack_passes_test
