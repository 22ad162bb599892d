// The small row kernels of the passes against the CPU's float32 computation: the standalone RMS
// norm, the rows of a weight table (the token embedding, its table split in parts at the binding
// limit) and the prefill's masked mixes.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/types.h>

#include "forward/forward_fixtures.hpp"
#include "minicpm4/layers.hpp"
#include "minicpm4/rms_norm.hpp"
#include "vulkan/kernels/masked_sum.hpp"
#include "vulkan/kernels/rms_norm.hpp"
#include "vulkan/kernels/weight_rows.hpp"
#include "vulkan/support/stream_test.hpp"
#include "vulkan/support/tensor_values.hpp"
#include "vulkan/support/vulkan_harness.hpp"
#include "vulkan/voxcpm2/device_weights.hpp"

namespace tessalin::vulkan::row_kernels_test {
namespace {

using testing::host_floats;
using testing::read_rows;
using testing::relative_error;
using testing::upload_tensor;

// Checks three row kernels against float32 CPU results: record_rms_norm against MiniCpmRmsNorm,
// record_weight_rows against torch::embedding on a table the device splits into parts, and
// record_masked_sum against the mask products the CPU writes. Each test uploads random inputs,
// records the kernel on a stream, reads the rows back and compares them. The norm is compared
// within a relative error, the others bit for bit. Weights pass through as_weights first, so the
// CPU reference sees the same values that f16 or f32 storage holds.
const char* type_name(ElementType type) { return type == ElementType::F16 ? "f16" : "f32"; }

// The values as weights of `type` hold them.
torch::Tensor as_weights(const torch::Tensor& values, ElementType type) {
    // For F16, the round trip through half precision leaves exactly the values an f16 weight can
    // hold, so the CPU and the device multiply by the same numbers. For F32, the values pass
    // unchanged as a copy.
    return type == ElementType::F16 ? values.to(torch::kHalf).to(torch::kFloat32) : values.clone();
}

// The fixture supplies stream_, on which each test uploads its inputs, records the kernel and
// reads the result.
class RowKernels : public testing::StreamTest {};

TEST_F(RowKernels, RmsNormMatchesTheCpuNorm) {
    torch::manual_seed(21);
    struct Case {
        std::int64_t rows;
        std::int64_t width;
    };
    // Widths about a workgroup's 64 lanes; more rows than one dispatch dimension holds.
    const Case cases[] = {{3, 1}, {2, 63}, {5, 64}, {4, 65}, {2, 1000}, {65537, 2}};
    for (const Case& c : cases) {
        for (ElementType type : {ElementType::F16, ElementType::F32}) {
            SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.width) + " " + type_name(type));
            // The CPU norm uses the kernel's epsilon, 1e-5. Its gain is overwritten with the
            // rounded gain, so both sides scale by the same numbers.
            MiniCpmRmsNorm norm(static_cast<std::uint64_t>(c.width), 1e-5, forward_test::f32_device());
            // Adding 0.5 keeps every gain in [0.5, 1.5), away from zero.
            const torch::Tensor gain = as_weights(torch::rand({c.width}) + 0.5, type);
            norm.weight.copy_(gain);
            const torch::Tensor x = torch::randn({c.rows, c.width}) * 3.0;
            // The gain is stored on the device as f16 or f32; having passed through as_weights, it
            // loses nothing in f16.
            const testing::DeviceVector device_gain = testing::upload_vector(*stream_, host_floats(gain), type);
            DeviceBuffer in = upload_tensor(*stream_, x);
            DeviceBuffer out = upload_tensor(*stream_, torch::zeros({c.rows, c.width}));
            const auto rows = static_cast<std::uint32_t>(c.rows);
            const auto width = static_cast<std::uint32_t>(c.width);
            const Activations y = Activations::packed(out.view(), rows, width);
            record_rms_norm(*stream_, Activations::packed(in.view(), rows, width), device_gain.vector, 1e-5f, y);
            EXPECT_LE(relative_error(read_rows(*stream_, y), norm.forward(x)), 1e-6);
        }
    }
}

// Builds its own device with binding_range_cap at 8192 so the table is split into parts, instead
// of using the RowKernels fixture.
TEST(RowKernelsAtTheBindingLimit, EmbeddingRowsComeFromEveryPartOfTheTable) {
    // 300 rows of 40 values: parts of 51 rows in f32 and 102 in f16 under an 8192-byte binding.
    auto device = testing::make_test_device(DeviceOptions{.binding_range_cap = 8192});
    ASSERT_NE(device, nullptr);
    auto stream = testing::make_stream(device);
    torch::manual_seed(22);
    Embedding embedding(300, 40, forward_test::f32_device());
    forward_test::randomize(embedding);
    const float scale = 12.0f;
    for (ElementType type : {ElementType::F16, ElementType::F32}) {
        SCOPED_TRACE(type_name(type));
        auto weights = upload_tree(*device, *stream, embedding, type);
        ASSERT_TRUE(weights.has_value()) << weights.error().message();
        const WeightMatrix& table = weights->matrix(embedding.weight);
        // With the comment's part sizes, 300 rows make six parts in f32 (five of 51 and one of 45)
        // and three in f16 (two of 102 and one of 96). This holds for both types, leaving at least
        // two seams.
        ASSERT_GT(table.parts.size(), 2u);
        // The rows on both sides of every seam, the last row, and rows asked for twice.
        std::vector<std::int64_t> ids{299, 7};
        for (std::size_t i = 1; i < table.parts.size(); ++i)
            ids.insert(ids.end(), {table.parts[i].first_row - 1, table.parts[i].first_row});
        // Row 7 and the first row of part 1 appear a second time, so one table row must land in
        // two output rows.
        ids.insert(ids.end(), {7, table.parts[1].first_row});
        const auto count = static_cast<std::uint32_t>(ids.size());
        // Pairs (output row, row within the part), grouped by part.
        std::vector<std::uint32_t> pairs;
        std::vector<std::uint32_t> first;
        for (const WeightPart& part : table.parts) {
            // first[i] is where part i's pairs begin, counted in pairs. The entry pushed after the
            // loop closes the last range, so first[i + 1] - first[i] is part i's count.
            first.push_back(static_cast<std::uint32_t>(pairs.size() / 2));
            for (std::size_t r = 0; r < ids.size(); ++r)
                if (ids[r] >= part.first_row && ids[r] < part.first_row + part.rows)
                    pairs.insert(pairs.end(), {static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(ids[r] - part.first_row)});
        }
        first.push_back(static_cast<std::uint32_t>(pairs.size() / 2));
        DeviceBuffer pair_buffer = testing::upload_bytes(*stream, std::as_bytes(std::span(pairs)));
        // Into every other row of a wider buffer, from column 2.
        DeviceBuffer out = upload_tensor(*stream, torch::zeros({2 * count, 42}));
        // A row stride of 2 * 42 = 84 floats makes each output row skip a buffer row. Taking 40
        // columns from column 2 leaves columns 0 and 1 and the skipped rows outside the view.
        const Activations rows{out.view(), 2, count, 40, 2 * 42, 0, 0};
        for (std::size_t i = 0; i < table.parts.size(); ++i)
            record_weight_rows(*stream, table, table.parts[i], pair_buffer.view(), first[i], first[i + 1] - first[i],
                               scale, rows);
        const torch::Tensor expected =
            torch::embedding(as_weights(embedding.weight, type), torch::tensor(ids)) * static_cast<double>(scale);
        EXPECT_TRUE(torch::equal(read_rows(*stream, rows), expected));
    }
}

TEST_F(RowKernels, MaskedSumsRoundAsTheCpuExpressions) {
    torch::manual_seed(23);
    const std::int64_t rows = 70;
    for (std::int64_t width : {1, 64, 65, 300}) {
        SCOPED_TRACE(width);
        // About 60% of positions are text and audio is the complement, a separate tensor, so the
        // edits below change one mask at a time.
        const torch::Tensor text_mask = (torch::rand({rows}) > 0.4).to(torch::kFloat32);
        const torch::Tensor audio_mask = 1.0 - text_mask;
        audio_mask[3] = 1.0f;  // a position of both and of neither
        text_mask[4] = 0.0f;
        // Position 4 is now in neither mask, so both sums must give zeros there.
        audio_mask[4] = 0.0f;
        // Each row of masks is the pair (text, audio) for one position, shape [70, 2].
        const torch::Tensor masks = torch::stack({text_mask, audio_mask}, 1);
        const torch::Tensor a = torch::randn({rows, width});
        const torch::Tensor b = torch::randn({rows, width});
        DeviceBuffer mask_buffer = upload_tensor(*stream_, masks);
        DeviceBuffer a_buffer = upload_tensor(*stream_, a);
        DeviceBuffer b_buffer = upload_tensor(*stream_, b);
        DeviceBuffer out = upload_tensor(*stream_, torch::zeros({rows, 2 * width}));
        const auto r = static_cast<std::uint32_t>(rows);
        const auto w = static_cast<std::uint32_t>(width);
        const Activations a_rows = Activations::packed(a_buffer.view(), r, w);
        const Activations b_rows = Activations::packed(b_buffer.view(), r, w);
        // Both halves of rows twice as wide, as the prefill's joined rows.
        const Activations mixed{out.view(), 0, r, w, 2 * w, 0, 0};
        // mixed takes columns 0 to w - 1 and masked takes columns w to 2w - 1, both with row
        // stride 2w.
        const Activations masked{out.view(), w, r, w, 2 * w, 0, 0};
        record_masked_sum(*stream_, mask_buffer.view(), MaskedTerm{a_rows, PositionMask::Text},
                          MaskedTerm{b_rows, PositionMask::Audio}, mixed);
        // With no second term, the kernel writes the single masked term alone.
        record_masked_sum(*stream_, mask_buffer.view(), MaskedTerm{b_rows, PositionMask::Audio}, std::nullopt, masked);
        const torch::Tensor tm = text_mask.unsqueeze(1);
        const torch::Tensor am = audio_mask.unsqueeze(1);
        // Exact equality means the kernel must round the products and their sum as this tensor
        // expression does.
        EXPECT_TRUE(torch::equal(read_rows(*stream_, mixed), a * tm + b * am));
        EXPECT_TRUE(torch::equal(read_rows(*stream_, masked), b * am));
    }
}

}  // namespace
}  // namespace tessalin::vulkan::row_kernels_test
