// The attention kernels against the CPU's attention in float32: whole sequences (causal and not,
// with and without rotary rows, every grouping of query heads), the prefill's cache writes, and
// the decode step with its cache write and the padding of shorter prompts, on caches split in
// runs of sequences at the binding limit.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/types.h>

#include "forward/forward_fixtures.hpp"
#include "minicpm4/attention.hpp"
#include "minicpm4/rope.hpp"
#include "minicpm4/stack_sizes.hpp"
#include "vulkan/kernels/attention.hpp"
#include "vulkan/support/stream_test.hpp"
#include "vulkan/support/tensor_values.hpp"
#include "vulkan/support/vulkan_harness.hpp"

namespace tessalin::vulkan::attention_test {
namespace {

using testing::read_rows;
using testing::read_tensor;
using testing::relative_error;
using testing::upload_tensor;

// Bound on relative_error between each device result and the CPU's float32 result, shared by every
// comparison of keys and attention outputs here; cached values are compared bit for bit instead.
constexpr double kTolerance = 2e-6;

// One test geometry: query heads, key/value heads, head width, sequences, positions per sequence,
// and whether rotary rows are applied. Every entry of kShapes has query heads that are a multiple
// of the key/value heads; a mismatch is exercised as a refusal in RefuseHeadsTheyCannotServe.
struct Shape {
    std::uint32_t heads;
    std::uint32_t kv_heads;
    std::uint32_t head_dim;
    std::uint32_t batch;
    std::uint32_t positions;
    bool rotary;
};

// Label for SCOPED_TRACE; for example {4, 2, 8, 2, 9, true} reads "4/2 heads of 8, 2 x 9 turned".
std::string describe(const Shape& s) {
    return std::to_string(s.heads) + "/" + std::to_string(s.kv_heads) + " heads of " + std::to_string(s.head_dim) +
           ", " + std::to_string(s.batch) + " x " + std::to_string(s.positions) + (s.rotary ? " turned" : " plain");
}

// Heads of every grouping and widths below, at and past a workgroup's 64 lanes; sequences past
// the 64 keys of one softmax chunk.
const Shape kShapes[] = {
    {2, 2, 4, 2, 5, true},    {4, 2, 8, 2, 9, true},  {8, 2, 16, 1, 70, true},
    {2, 1, 64, 2, 66, true},  {4, 2, 72, 2, 7, false}, {3, 3, 6, 3, 1, true},
};

// A MiniCPM attention module of `shape` with random q/k/v weights and an identity output
// projection, so that its output is the attention itself; rotary tables of `table_rows`.
struct CpuAttention {
    // Filled by the constructor; hidden_size is heads times head width, so for 4 heads of 8 the
    // model width is 32.
    MiniCpm4Config config;
    std::shared_ptr<MiniCpmAttention> module;
    // Empty when the shape is not rotary, which makes rows() give nullopt and DeviceTables upload
    // nothing.
    std::optional<MiniCpmLongRope> rope;

    // `table_rows` must cover every position a test asks rows for: 128 for whole sequences, 2 *
    // (position + 2) in check_steps, which covers the step's position.
    CpuAttention(const Shape& shape, std::uint32_t table_rows) {
        config.hidden_size = std::uint64_t{shape.heads} * shape.head_dim;
        config.intermediate_size = 8;
        config.num_attention_heads = shape.heads;
        config.num_key_value_heads = shape.kv_heads;
        config.num_hidden_layers = 1;
        config.kv_channels = shape.head_dim;
        config.max_position_embeddings = table_rows;
        config.rope_theta = 10000.0f;
        std::vector<float> factors;
        // One factor per half head width, 1.0 + 0.1 i; head width 8 gives 1.0, 1.1, 1.2, 1.3, and
        // the same list is passed twice, with half of table_rows as the last argument.
        for (std::uint32_t i = 0; i < shape.head_dim / 2; ++i) factors.push_back(1.0f + 0.1f * static_cast<float>(i));
        config.rope_scaling = RopeScalingConfig{"longrope", factors, factors, table_rows / 2};
        config.no_rope = !shape.rotary;
        // The sizes derived from the config are needed to build the module; an invalid config is
        // reported as a test failure.
        auto sizes = check_stack_config(config, "attention");
        EXPECT_TRUE(sizes.has_value());
        module = std::make_shared<MiniCpmAttention>(config, *sizes, forward_test::f32_device());
        forward_test::randomize(*module);
        torch::NoGradGuard no_grad;
        // With an identity output projection the module's output equals the concatenated heads,
        // which is what the device kernels write, so the two can be compared directly.
        module->o_proj->weight.copy_(torch::eye(static_cast<std::int64_t>(config.hidden_size)));
        if (shape.rotary) rope.emplace(long_rope_settings(config, shape.head_dim), forward_test::f32_device());
    }

    // Rows `first` to first + count - 1 of the rotary tables; a decode step at position 9 asks for
    // rows(9, 1) only.
    std::optional<RotaryRows> rows(std::int64_t first, std::int64_t count) const {
        if (!rope) return std::nullopt;
        return rope->select(torch::arange(first, first + count, torch::kInt64));
    }
};

// The score scale is 1 / sqrt(head width): 0.25 for width 16, 0.125 for width 64.
AttentionHeads heads_of(const Shape& s) {
    return AttentionHeads{s.heads, s.kv_heads, s.head_dim, static_cast<float>(1.0 / std::sqrt(double(s.head_dim)))};
}

// The rotary tables on the device.
struct DeviceTables {
    // Stays empty on a plain shape; view() tests this buffer alone to decide whether rotary rows
    // exist.
    DeviceBuffer cos;
    DeviceBuffer sin;

    // Uploads the same cos and sin tables the CPU module reads, so both sides rotate by identical
    // values.
    DeviceTables(CommandStream& stream, const CpuAttention& cpu) {
        if (!cpu.rope) return;
        cos = upload_tensor(stream, cpu.rope->cos);
        sin = upload_tensor(stream, cpu.rope->sin);
    }
    // The view starts at first_row times head_dim; row 9 of width 8 starts at 72, so a decode step
    // reads the row of its own position.
    std::optional<RotaryView> view(std::uint32_t first_row, std::uint32_t head_dim) const {
        if (!cos) return std::nullopt;
        return RotaryView{cos.view(), sin.view(), std::uint64_t{first_row} * head_dim};
    }
};

// A float32 buffer of `count` zeros; the prefill test relies on untouched cache positions reading
// back as zero.
DeviceBuffer zeros(CommandStream& stream, std::uint64_t count) {
    return upload_tensor(stream, torch::zeros({static_cast<std::int64_t>(count)}));
}

// Supplies stream_, the command stream each TEST_F records on.
class AttentionKernels : public testing::StreamTest {};

// For each shape, the same uploaded qkv rows and output buffer serve both the causal and the full
// pass; the second pass overwrites the first's output before it is read.
TEST_F(AttentionKernels, SequencesMatchTheCpuCausallyOrNot) {
    torch::manual_seed(11);
    for (const Shape& shape : kShapes) {
        const CpuAttention cpu(shape, 128);
        const AttentionHeads heads = heads_of(shape);
        const std::int64_t b = shape.batch;
        const std::int64_t s = shape.positions;
        const torch::Tensor x = torch::randn({b, s, static_cast<std::int64_t>(cpu.config.hidden_size)});
        // The projection's output flattened to one row per token, b * s rows, as the packed
        // Activations expect.
        const torch::Tensor qkv = cpu.module->qkv_proj->forward(x).reshape({b * s, -1});
        DeviceBuffer qkv_buffer = upload_tensor(*stream_, qkv);
        const DeviceTables tables(*stream_, cpu);
        DeviceBuffer out = zeros(*stream_, b * s * heads.q_dim());
        for (bool causal : {true, false}) {
            SCOPED_TRACE(describe(shape) + (causal ? ", causal" : ", every token"));
            // The CPU reference uses rotary rows from position 0 for every sequence, matching
            // tables.view(0, ...) on the device.
            const torch::Tensor expected =
                cpu.module->forward(x, cpu.rows(0, s), causal).output.reshape({b * s, heads.q_dim()});
            const SequenceAttention attention{
                .qkv = Activations::packed(qkv_buffer.view(), b * s, heads.qkv_width()),
                .out = Activations::packed(out.view(), b * s, heads.q_dim()),
                .sequences = shape.batch,
                .positions = shape.positions,
                .causal = causal,
                .rotary = tables.view(0, shape.head_dim)};
            // Counter snapshot, so the check below counts only this one recorded attention.
            const std::uint64_t flops = stream_->counters().flops;
            record_sequence_attention(*stream_, heads, attention);
            EXPECT_LE(relative_error(read_rows(*stream_, attention.out), expected), kTolerance);
            // Scores and weighted values, two FLOPs a multiply-add, over the pairs each query sees.
            const std::uint64_t pairs = causal ? s * (s + 1) / 2 : s * s;
            EXPECT_EQ(stream_->counters().flops - flops, 4u * shape.heads * shape.batch * pairs * shape.head_dim);
        }
    }
}

// Checks that the kernels honor offsets and row strides rather than assuming packed rows.
TEST_F(AttentionKernels, ReadRowsOfAWiderStrideAndWriteIntoAWiderOne) {
    torch::manual_seed(12);
    const Shape shape{4, 2, 8, 2, 9, true};
    const CpuAttention cpu(shape, 32);
    const AttentionHeads heads = heads_of(shape);
    // 2 sequences of 9 tokens, width 32 = 4 heads of 8.
    const torch::Tensor x = torch::randn({2, 9, 32});
    const torch::Tensor qkv = cpu.module->qkv_proj->forward(x).reshape({18, -1});
    // Each q/k/v row inside a row of 70 values from column 3; the output in rows of 40 from 5.
    const torch::Tensor wide = torch::zeros({18, 70});
    wide.narrow(1, 3, heads.qkv_width()).copy_(qkv);
    DeviceBuffer qkv_buffer = upload_tensor(*stream_, wide);
    // Large enough for 18 rows of stride 40 after an offset of 5; the columns between rows stay
    // zero and are not compared.
    DeviceBuffer out = zeros(*stream_, 18 * 40 + 5);
    const DeviceTables tables(*stream_, cpu);
    const SequenceAttention attention{.qkv = Activations{qkv_buffer.view(), 3, 18, heads.qkv_width(), 70, 0, 0},
                                      .out = Activations{out.view(), 5, 18, heads.q_dim(), 40, 0, 0},
                                      .sequences = 2,
                                      .positions = 9,
                                      .causal = true,
                                      .rotary = tables.view(0, 8)};
    record_sequence_attention(*stream_, heads, attention);
    const torch::Tensor expected = cpu.module->forward(x, cpu.rows(0, 9), true).output.reshape({18, -1});
    EXPECT_LE(relative_error(read_rows(*stream_, attention.out), expected), kTolerance);
}

// Prefill writes into a cache longer than the prompt; keys pass through rotation and are compared
// within tolerance, while values are copied and must match exactly.
TEST_F(AttentionKernels, PrefillCacheWritesHoldTheTurnedKeysAndTheValues) {
    torch::manual_seed(13);
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(describe(shape));
        const CpuAttention cpu(shape, 128);
        const AttentionHeads heads = heads_of(shape);
        const std::int64_t b = shape.batch;
        const std::int64_t s = shape.positions;
        // Three spare positions past the prompt, checked below to stay zero.
        const std::int64_t capacity = s + 3;
        const torch::Tensor x = torch::randn({b, s, static_cast<std::int64_t>(cpu.config.hidden_size)});
        const torch::Tensor qkv = cpu.module->qkv_proj->forward(x).reshape({b * s, -1});
        const KvPair expected = cpu.module->forward(x, cpu.rows(0, s), true).kv;
        DeviceBuffer qkv_buffer = upload_tensor(*stream_, qkv);
        const DeviceTables tables(*stream_, cpu);
        // The cache is laid out [sequence, key/value head, position, head width], the shape it is
        // read back in below.
        const std::uint64_t cache_values = b * heads.kv_heads * capacity * heads.head_dim;
        DeviceBuffer keys = zeros(*stream_, cache_values);
        DeviceBuffer values = zeros(*stream_, cache_values);
        record_cache_write(*stream_, heads,
                           CacheWrite{.qkv = Activations::packed(qkv_buffer.view(), b * s, heads.qkv_width()),
                                      .cache = CacheLayerView{keys.view(), values.view(), shape.batch,
                                                              static_cast<std::uint32_t>(capacity)},
                                      .positions = shape.positions,
                                      .rotary = tables.view(0, shape.head_dim)});
        const std::vector<std::int64_t> cache_shape{b, shape.kv_heads, capacity, shape.head_dim};
        const torch::Tensor device_keys = read_tensor(*stream_, keys.view(), cache_shape);
        const torch::Tensor device_values = read_tensor(*stream_, values.view(), cache_shape);
        EXPECT_LE(relative_error(device_keys.narrow(2, 0, s), expected.k), kTolerance);
        EXPECT_TRUE(torch::equal(device_values.narrow(2, 0, s), expected.v));
        // The prefill must write only the first s positions of each sequence.
        EXPECT_EQ(device_keys.narrow(2, s, 3).count_nonzero().item<std::int64_t>(), 0);
    }
}

// One decode step at `position` of every shape: the new key and value written at the position,
// the attention over the cache with each row's prompt padding (positions lengths[b] ..
// prompt_length - 1) left out. The earlier cached positions hold random values.
struct StepCase {
    Shape shape;
    std::uint32_t position;
    // The longest prompt in the batch; shorter rows are padded up to it.
    std::uint32_t prompt_length;
    // The real prompt length of each row; positions from it up to prompt_length - 1 are padding
    // and must be left out of attention.
    std::vector<std::uint32_t> lengths;
};

void check_steps(CommandStream& stream, const std::vector<StepCase>& cases) {
    for (const StepCase& c : cases) {
        const Shape& shape = c.shape;
        SCOPED_TRACE(describe(shape) + " at " + std::to_string(c.position));
        // Capacity is position + 2, leaving one slot past the step's position, and the rotary
        // table has twice that many rows.
        const CpuAttention cpu(shape, 2 * (c.position + 2));
        const AttentionHeads heads = heads_of(shape);
        const std::int64_t b = shape.batch;
        const std::int64_t capacity = c.position + 2;
        const std::vector<std::int64_t> cache_shape{b, shape.kv_heads, capacity, shape.head_dim};
        // Random earlier cache entries; the whole cache is compared against `slot` after the step,
        // so the CPU step must write its new key and value into `slot` at the step's position.
        KvPair slot{torch::randn(cache_shape), torch::randn(cache_shape)};
        DeviceBuffer keys = upload_tensor(stream, slot.k);
        DeviceBuffer values = upload_tensor(stream, slot.v);
        torch::Tensor mask = torch::zeros({b, capacity}, torch::kBool);
        // True marks a left-out position. With lengths {2, 6, 5} and prompt length 6, row 0 masks
        // 2..5, row 2 masks 5, and row 1 masks nothing.
        for (std::int64_t row = 0; row < b; ++row) mask[row].narrow(0, c.lengths[row], c.prompt_length - c.lengths[row]).fill_(true);
        // The per-row lengths go to the device as raw 32-bit integers, read by the kernel through
        // step.lengths.
        DeviceBuffer lengths = testing::upload_bytes(stream, std::as_bytes(std::span(c.lengths)));

        const torch::Tensor x = torch::randn({b, static_cast<std::int64_t>(cpu.config.hidden_size)});
        const torch::Tensor qkv = cpu.module->qkv_proj->forward(x);
        DeviceBuffer qkv_buffer = upload_tensor(stream, qkv);
        DeviceBuffer out = zeros(stream, b * heads.q_dim());
        const DeviceTables tables(stream, cpu);
        // The CPU step uses the rotary row of `position` alone, as the device view at that row
        // does.
        const torch::Tensor expected = cpu.module->forward_step(x, cpu.rows(c.position, 1), slot, c.position, mask);
        const StepAttention step{.qkv = Activations::packed(qkv_buffer.view(), shape.batch, heads.qkv_width()),
                                 .out = Activations::packed(out.view(), shape.batch, heads.q_dim()),
                                 .cache = CacheLayerView{keys.view(), values.view(), shape.batch,
                                                         static_cast<std::uint32_t>(capacity)},
                                 .position = c.position,
                                 .lengths = lengths.view(),
                                 .prompt_length = c.prompt_length,
                                 .rotary = tables.view(c.position, shape.head_dim)};
        const std::uint64_t flops = stream.counters().flops;
        record_step_attention(stream, heads, step);
        EXPECT_LE(relative_error(read_rows(stream, step.out), expected), kTolerance);
        // Once for the step, however many runs of sequences it takes.
        EXPECT_EQ(stream.counters().flops - flops,
                  4u * shape.heads * shape.batch * (c.position + 1u) * shape.head_dim);
        const torch::Tensor device_keys = read_tensor(stream, keys.view(), cache_shape);
        const torch::Tensor device_values = read_tensor(stream, values.view(), cache_shape);
        EXPECT_LE(relative_error(device_keys, slot.k), kTolerance);
        EXPECT_TRUE(torch::equal(device_values, slot.v));
    }
}

// The cases cover a step at position 0, rows without padding, uneven padding, a step past one
// 64-key chunk, a single key/value head of width 64, and a plain shape without rotary rows.
TEST_F(AttentionKernels, DecodeStepsMatchTheCpuWithAndWithoutPadding) {
    torch::manual_seed(14);
    check_steps(*stream_, {
                              {{2, 2, 4, 2, 1, true}, 0, 1, {1, 1}},
                              {{4, 2, 8, 2, 1, true}, 9, 6, {6, 6}},
                              {{4, 2, 8, 3, 1, true}, 9, 6, {2, 6, 5}},
                              {{8, 2, 16, 2, 1, true}, 70, 66, {3, 66}},
                              {{2, 1, 64, 1, 1, true}, 64, 10, {10}},
                              {{4, 2, 72, 2, 1, false}, 5, 5, {1, 4}},
                          });
}

TEST(AttentionKernelsAtTheBindingLimit, DecodeStepsRunTheCacheInRunsOfSequences) {
    // One sequence's keys of a layer are 2 x 12 x 8 floats (768 bytes): a binding of 2048 bytes
    // holds two of the five sequences.
    auto device = testing::make_test_device(DeviceOptions{.binding_range_cap = 2048});
    // Make sure a device with the lowered binding cap was created before any command is recorded.
    ASSERT_NE(device, nullptr);
    auto stream = testing::make_stream(device);
    torch::manual_seed(15);
    // Padding differs between rows that fall in different runs, and check_steps still expects one
    // FLOP count for the whole step.
    check_steps(*stream, {{{4, 2, 8, 5, 1, true}, 10, 8, {8, 3, 8, 1, 7}}});
}

TEST(AttentionKernelsAtTheBindingLimit, PrefillCacheWritesRunInRunsOfSequences) {
    // One sequence's keys of a layer are 2 x 40 x 8 floats (2560 bytes): a binding of 4096 bytes
    // holds one of the five sequences.
    auto device = testing::make_test_device(DeviceOptions{.binding_range_cap = 4096});
    ASSERT_NE(device, nullptr);
    auto stream = testing::make_stream(device);
    torch::manual_seed(16);
    const Shape shape{4, 2, 8, 5, 3, true};
    const CpuAttention cpu(shape, 16);
    const AttentionHeads heads = heads_of(shape);
    const torch::Tensor x = torch::randn({5, 3, 32});
    const KvPair expected = cpu.module->forward(x, cpu.rows(0, 3), true).kv;
    DeviceBuffer qkv = upload_tensor(*stream, cpu.module->qkv_proj->forward(x).reshape({15, -1}));
    const DeviceTables tables(*stream, cpu);
    // 5 sequences, 2 key/value heads, 40 positions and width 8, laid out as read back below; the
    // prompt fills only 3 of the 40 positions.
    DeviceBuffer keys = zeros(*stream, 5 * 2 * 40 * 8);
    DeviceBuffer values = zeros(*stream, 5 * 2 * 40 * 8);
    record_cache_write(*stream, heads,
                       CacheWrite{.qkv = Activations::packed(qkv.view(), 15, heads.qkv_width()),
                                  .cache = CacheLayerView{keys.view(), values.view(), 5, 40},
                                  .positions = 3,
                                  .rotary = tables.view(0, 8)});
    const torch::Tensor device_keys = read_tensor(*stream, keys.view(), {5, 2, 40, 8});
    const torch::Tensor device_values = read_tensor(*stream, values.view(), {5, 2, 40, 8});
    EXPECT_LE(relative_error(device_keys.narrow(2, 0, 3), expected.k), kTolerance);
    EXPECT_TRUE(torch::equal(device_values.narrow(2, 0, 3), expected.v));
}

// Each refusal surfaces as an error from the stream's wait, not as an exception from the record
// call.
TEST_F(AttentionKernels, RefuseHeadsTheyCannotServe) {
    const DeviceBuffer buffer = zeros(*stream_, 64);
    const Activations rows = Activations::packed(buffer.view(), 1, 8);
    struct Refused {
        const char* what;
        AttentionHeads heads;
        bool rotary;
    };
    const Refused cases[] = {
        {"query heads that do not group", {3, 2, 4, 0.5f}, false},
        {"heads wider than the kernel's", {1, 1, 258, 0.5f}, false},
        {"an odd head width with rotary rows", {1, 1, 3, 0.5f}, true},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<RotaryView> rotary;
        // A rotary view over the zero buffer, present only so the odd-width case has rotary rows
        // to refuse.
        if (c.rotary) rotary = RotaryView{buffer.view(), buffer.view(), 0};
        record_sequence_attention(*stream_, c.heads,
                                  SequenceAttention{.qkv = rows, .out = rows, .sequences = 1, .positions = 1,
                                                    .rotary = rotary});
        // The recorded error must carry the attention message, so the test fails if the wait
        // reports some other error instead.
        const auto waited = stream_->wait();
        ASSERT_FALSE(waited.has_value());
        EXPECT_NE(waited.error().message().find("attention on the Vulkan device"), std::string::npos)
            << waited.error().message();
    }
}

}  // namespace
}  // namespace tessalin::vulkan::attention_test
