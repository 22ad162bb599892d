/*
 * Loads the rotary cosine and sine tables from the device copies and hands out the rows a dispatch
 * binds. When a single part of each table holds all requested rows, and both parts start at the
 * same row, rows() returns views into those parts with an element offset. Otherwise it copies the
 * rows from every overlapping part into the table's own spill buffers. It remembers the range the
 * spill holds, so asking again for the same range records no new copy.
 */
#include "vulkan/minicpm4/rope.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vulkan/minicpm4/layers.hpp"

namespace tessalin::vulkan {

namespace {

// The part of `table` holding row `row`.
const WeightPart* part_of(const WeightMatrix& table, std::uint32_t row) {
    // A linear scan: the first part whose half-open row range holds the row, or null.
    for (const WeightPart& part : table.parts)
        if (row >= part.first_row && row < part.first_row + part.rows) return &part;
    return nullptr;
}

}  // namespace

Result<DeviceRotaryTable> DeviceRotaryTable::create(const DeviceWeights& weights, const MiniCpmLongRope& rope) {
    DeviceRotaryTable table;
    auto cos = device_matrix(weights, rope.cos, "the rotary cosine table");
    if (!cos) return std::unexpected(cos.error());
    auto sin = device_matrix(weights, rope.sin, "the rotary sine table");
    if (!sin) return std::unexpected(sin.error());
    // rows() sizes and offsets rows with sizeof(float), so both tables must be f32.
    if (cos->type != ElementType::F32 || sin->type != ElementType::F32)
        return std::unexpected(VoxCpmError::other("the rotary tables must be float32 on the Vulkan device"));
    table.cos_ = std::move(*cos);
    table.sin_ = std::move(*sin);
    return table;
}

Result<RotaryView> DeviceRotaryTable::rows(CommandStream& stream, std::uint32_t first, std::uint32_t count) {
    const std::uint32_t width = cos_.cols;
    const std::uint64_t row_bytes = std::uint64_t{width} * sizeof(float);
    // Tables of 4096 positions accept first 4000 with count 96, but not 97; zero rows also fail.
    if (count == 0 || first + count > cos_.rows)
        return std::unexpected(VoxCpmError::other(fmt::format(
            "rotary rows {} .. {} lie outside the tables of {} positions", first, first + count, cos_.rows)));
    const WeightPart* cos_part = part_of(cos_, first);
    const WeightPart* sin_part = part_of(sin_, first);
    // The offset is in elements. Row 130 in a part starting at row 128 with width 64 gives offset
    // 128.
    if (cos_part != nullptr && sin_part != nullptr && first + count <= cos_part->first_row + cos_part->rows &&
        first + count <= sin_part->first_row + sin_part->rows && cos_part->first_row == sin_part->first_row)
        return RotaryView{cos_part->view, sin_part->view,
                          std::uint64_t{first - cos_part->first_row} * width};

    // A different range first drops the record, so a failed reserve leaves no claim that the spill
    // holds anything.
    if (spilled_ != std::make_pair(first, count)) {
        spilled_.reset();
        for (auto [table, spill] : {std::pair{&cos_, &spill_cos_}, std::pair{&sin_, &spill_sin_}}) {
            auto reserved = spill->reserve(stream, std::uint64_t{count} * width);
            if (!reserved) return std::unexpected(reserved.error());
            for (const WeightPart& part : table->parts) {
                const std::uint32_t from = std::max(first, part.first_row);
                const std::uint32_t to = std::min(first + count, part.first_row + part.rows);
                if (from >= to) continue;
                // Each part contributes its overlap [from, to). Rows 126..129 across a seam at 128
                // copy rows 126..127 to the spill's start and rows 128..129 two rows in.
                stream.copy(part.view.slice((from - part.first_row) * row_bytes, (to - from) * row_bytes),
                            reserved->view.slice((from - first) * row_bytes, (to - from) * row_bytes));
            }
        }
        spilled_ = std::make_pair(first, count);
    }
    return RotaryView{spill_cos_.view(), spill_sin_.view(), 0};
}

}  // namespace tessalin::vulkan
