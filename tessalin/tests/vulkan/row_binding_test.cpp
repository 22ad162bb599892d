// The binding of activation rows against every element a kernel reads: the view holds them all
// (a view too short goes unnoticed on the software device, which reads on past a binding), its
// start is aligned, and the shader's 32-bit arithmetic on the bound layout finds each element.

#include "vulkan/kernels/row_binding.hpp"

#include <algorithm>
#include <cstdint>

#include <gtest/gtest.h>

namespace tessalin::vulkan {
namespace {

struct LayoutCase {
    std::uint64_t view_offset;
    std::uint64_t offset;
    std::uint32_t rows;
    std::uint32_t cols;
    std::uint32_t row_stride;
    std::uint32_t group_rows;
    std::uint64_t group_stride;
};

TEST(RowBinding, HoldsEveryElementOfTheRowsAndFindsEachOne) {
    const LayoutCase layouts[] = {
        {0, 0, 9, 5, 5, 0, 0},       // packed
        {64, 3, 9, 5, 8, 0, 0},      // strided, from an offset into a view that starts inside its buffer
        {0, 1, 9, 6, 3, 0, 0},       // overlapping rows
        {16, 2, 10, 4, 6, 3, 25},    // groups further apart than their rows
        {0, 0, 10, 4, 40, 3, 4},     // groups interleaved: group g's rows lie between group g-1's
        {0, 7, 10, 4, 5, 4, 20},     // groups exactly one after the other
    };
    const std::uint64_t alignments[] = {1, 16, 256};
    for (const LayoutCase& l : layouts)
        for (std::uint64_t alignment : alignments)
            for (std::uint32_t first = 0; first < l.rows; ++first)
                for (std::uint32_t count = 1; first + count <= l.rows; ++count)
                    for (auto [col, cols] : {std::pair<std::uint32_t, std::uint32_t>{0, l.cols}, {1, l.cols - 2}}) {
                        SCOPED_TRACE(::testing::Message() << "stride " << l.row_stride << ", groups " << l.group_rows
                                                          << ", alignment " << alignment << ", rows " << first << " + "
                                                          << count << ", columns " << col << " + " << cols);
                        const Activations a{{reinterpret_cast<VkBuffer>(1), l.view_offset, 1u << 20},
                                            l.offset, l.rows, l.cols, l.row_stride, l.group_rows, l.group_stride};
                        const BoundRows bound = bind_rows(a, first, count, col, cols, alignment);
                        EXPECT_EQ(bound.view.offset % alignment, 0u);
                        EXPECT_EQ(bound.view.size, bound_bytes(a, first, count, col, cols, alignment));
                        std::uint64_t lowest = ~0ull;
                        std::uint64_t highest = 0;
                        for (std::uint32_t r = first; r < first + count; ++r)
                            for (std::uint32_t c = col; c < col + cols; ++c) {
                                const std::uint64_t byte = a.buffer.offset + a.element_offset(r, c) * 4;
                                lowest = std::min(lowest, byte);
                                highest = std::max(highest, byte + 4);
                                // As the shaders compute it (rows.glsl).
                                const std::uint32_t row =
                                    bound.group_rows == 0
                                        ? bound.offset + r * bound.row_stride
                                        : bound.offset + (r / bound.group_rows) * bound.group_stride +
                                              (r % bound.group_rows) * bound.row_stride;
                                const std::uint32_t index = row + c;
                                ASSERT_EQ(bound.view.offset + std::uint64_t{index} * 4, byte);
                            }
                        EXPECT_LE(bound.view.offset, lowest);
                        EXPECT_EQ(bound.view.offset + bound.view.size, highest);
                        EXPECT_LT(lowest - bound.view.offset, alignment);
                    }
}

TEST(RowBinding, TakesTheMostRowsThatFitARange) {
    const Activations a{{reinterpret_cast<VkBuffer>(1), 0, 1u << 20}, 0, 100, 10, 12, 0, 0};
    // Rows of 12 floats, 10 of them read: n rows span (12 (n - 1) + 10) * 4 bytes.
    EXPECT_EQ(rows_within_range(a, 0, 100, 0, 10, 16, 471), 9u);
    EXPECT_EQ(rows_within_range(a, 0, 100, 0, 10, 16, 472), 10u);
    EXPECT_EQ(rows_within_range(a, 0, 100, 0, 10, 16, 519), 10u);
    // From row 1 the span starts 48 bytes in, at an aligned byte: the same sizes.
    EXPECT_EQ(rows_within_range(a, 1, 99, 0, 10, 16, 472), 10u);
    // From row 2, 96 bytes in: 96 is aligned to 16 but not to 64, which adds 32 bytes in front.
    EXPECT_EQ(rows_within_range(a, 2, 98, 0, 10, 64, 472), 9u);
    EXPECT_EQ(rows_within_range(a, 95, 5, 0, 10, 16, 1u << 20), 5u);
    EXPECT_EQ(rows_within_range(a, 0, 100, 0, 10, 16, 39), 0u);
}

}  // namespace
}  // namespace tessalin::vulkan
