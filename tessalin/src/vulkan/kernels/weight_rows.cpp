/*
 * Records one dispatch that copies chosen rows of a weight table into activation rows as f32,
 * times a scale. The shader variant follows the table's element type, and the pairs buffer tells
 * the device which source row goes to which destination row.
 */
#include "vulkan/kernels/weight_rows.hpp"

#include "vulkan/kernels/launch.hpp"
#include "vulkan/shaders/shader_registry.hpp"

namespace tessalin::vulkan {

namespace {

struct WeightRowsPush {
    std::uint32_t entries;
    std::uint32_t cols;
    float scale;
    std::uint32_t table_offset;
    std::uint32_t pairs_offset;
    std::uint32_t y_offset;
    std::uint32_t y_stride;
    std::uint32_t y_group_rows;
    std::uint32_t y_group_stride;
};

}  // namespace

void record_weight_rows(CommandStream& stream, const WeightMatrix& table, const WeightPart& part,
                        const BufferView& pairs, std::uint32_t first, std::uint32_t entries, float scale,
                        const Activations& out) {
    // With no entries nothing is recorded, not even the pipeline lookup.
    if (entries == 0) return;
    const ShaderCode& code = table.type == ElementType::F16 ? shaders::weight_rows_f16 : shaders::weight_rows_f32;
    const Pipeline* pipeline = launch_pipeline(stream, code, 3, sizeof(WeightRowsPush));
    if (pipeline == nullptr) return;
    // pairs_offset counts u32 values, two per entry, so first = 3 starts the shader at value 6.
    // table_offset is 0 because the part's own view is bound.
    const WeightRowsPush push{entries, table.cols, scale, 0, 2 * first, element_index(out.offset), out.row_stride,
                              out.group_rows, element_index(out.group_stride)};
    // Only the rows actually read are counted: entries × cols × element size. For example, 4 rows
    // of 1024 f16 values give 8192 bytes.
    stream.count_weight_bytes(std::uint64_t{entries} * table.cols * element_bytes(table.type));
    stream.dispatch(*pipeline,
                    {Binding{part.view, Access::Read}, Binding{pairs, Access::Read}, Binding{out.buffer, Access::Write}},
                    push, row_groups(entries));
}

}  // namespace tessalin::vulkan
