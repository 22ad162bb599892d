/*
 * Records one RMS-norm dispatch over every row of x into y, picking the f16 or f32 shader by the
 * gain's storage type. The push block carries the full layouts of x and y in elements: offset, row
 * stride, group rows and group stride. Grouped or strided rows are therefore normalized where they
 * lie, without a packing copy.
 */
#include "vulkan/kernels/rms_norm.hpp"

#include "vulkan/kernels/launch.hpp"
#include "vulkan/shaders/shader_registry.hpp"

namespace tessalin::vulkan {

namespace {

struct RmsNormPush {
    std::uint32_t rows;
    std::uint32_t cols;
    float eps;
    std::uint32_t gain_offset;
    std::uint32_t x_offset;
    std::uint32_t x_stride;
    std::uint32_t x_group_rows;
    std::uint32_t x_group_stride;
    std::uint32_t y_offset;
    std::uint32_t y_stride;
    std::uint32_t y_group_rows;
    std::uint32_t y_group_stride;
};

}  // namespace

void record_rms_norm(CommandStream& stream, const Activations& x, const WeightVector& gain, float eps,
                     const Activations& y) {
    if (x.rows == 0) return;
    // Only the gain's storage type picks the shader; x and y are always f32.
    const ShaderCode& code = gain.type == ElementType::F16 ? shaders::rms_norm_f16 : shaders::rms_norm_f32;
    const Pipeline* pipeline = launch_pipeline(stream, code, 3, sizeof(RmsNormPush));
    if (pipeline == nullptr) return;
    // gain_offset is 0 because the gain's view starts at its first value. The columns come from
    // gain.size, so x.cols is not consulted.
    const RmsNormPush push{x.rows,
                           gain.size,
                           eps,
                           0,
                           element_index(x.offset),
                           x.row_stride,
                           x.group_rows,
                           element_index(x.group_stride),
                           element_index(y.offset),
                           y.row_stride,
                           y.group_rows,
                           element_index(y.group_stride)};
    // The gain counts as weight traffic: 1024 f16 values add 2048 bytes.
    stream.count_weight_bytes(std::uint64_t{gain.size} * element_bytes(gain.type));
    stream.dispatch(*pipeline,
                    {Binding{x.buffer, Access::Read}, Binding{gain.view, Access::Read}, Binding{y.buffer, Access::Write}},
                    push, row_groups(x.rows));
}

}  // namespace tessalin::vulkan
