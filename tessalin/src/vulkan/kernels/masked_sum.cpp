/*
 * Records one dispatch of the masked_sum shader over the rows of out. Term a, and b when given,
 * come with a mask value, and the shader also reads the masks buffer. Offsets and strides go in a
 * push block, and there is one workgroup per output row.
 */
#include "vulkan/kernels/masked_sum.hpp"

#include "vulkan/kernels/launch.hpp"
#include "vulkan/shaders/shader_registry.hpp"

namespace tessalin::vulkan {

namespace {

// Twelve 32-bit words in the shader's push-constant order; offsets and strides count elements, not
// bytes.
struct MaskedSumPush {
    std::uint32_t rows;
    std::uint32_t cols;
    std::uint32_t a_offset;
    std::uint32_t a_stride;
    std::uint32_t b_offset;
    std::uint32_t b_stride;
    std::uint32_t out_offset;
    std::uint32_t out_stride;
    std::uint32_t masks_offset;
    std::uint32_t mask_a;
    std::uint32_t mask_b;
    std::uint32_t with_b;
};

}  // namespace

void record_masked_sum(CommandStream& stream, const BufferView& masks, const MaskedTerm& a,
                       const std::optional<MaskedTerm>& b, const Activations& out) {
    // No rows means no dispatch and no pipeline lookup.
    if (out.rows == 0) return;
    const Pipeline* pipeline = launch_pipeline(stream, shaders::masked_sum, 4, sizeof(MaskedSumPush));
    if (pipeline == nullptr) return;
    // Without b the second slot rebinds a's rows so that all four bindings are filled; with_b = 0
    // tells the shader not to use them.
    const Activations& second = b ? b->rows : a.rows;
    // masks_offset is 0 because the masks view is bound as given, so its own offset already places
    // the start.
    const MaskedSumPush push{out.rows,
                             out.cols,
                             element_index(a.rows.offset),
                             a.rows.row_stride,
                             element_index(second.offset),
                             second.row_stride,
                             element_index(out.offset),
                             out.row_stride,
                             0,
                             static_cast<std::uint32_t>(a.mask),
                             static_cast<std::uint32_t>(b ? b->mask : a.mask),
                             b ? 1u : 0u};
    // Bindings: a, the second term, masks, then out, the only one written.
    stream.dispatch(*pipeline,
                    {Binding{a.rows.buffer, Access::Read}, Binding{second.buffer, Access::Read},
                     Binding{masks, Access::Read}, Binding{out.buffer, Access::Write}},
                    push, row_groups(out.rows));
}

}  // namespace tessalin::vulkan
