// The panel kernel as a plain loop over any row layout: it stands in for the instruction-set
// bodies in a build for another processor family, where they are compiled without their
// instructions (and never chosen, see panel_body_runs_on).

#include "kernels/bfloat16_bits.hpp"
#include "kernels/row_matmul_packed.hpp"

namespace tessalin::kernels {

namespace {

// Reads element i of `base` as a float, where i counts elements of `type`: bfloat16 is widened,
// any other type is read as f32.
float element_at(ElementType type, const void* base, std::int64_t i) {
    return type == ElementType::BFloat16 ? bfloat16_to_float(static_cast<const std::uint16_t*>(base)[i])
                                         : static_cast<const float*>(base)[i];
}

}  // namespace

// For each panel in panel_begin..panel_end-1 and each row tile, each output is a dot product of
// length kp between the tile's packed rows and the panel's packed weights, plus the bias, stored
// in a.type.
void row_matmul_panels_portable(const PanelMatmulArgs& a, const PanelRowLayout& layout, std::int64_t panel_begin,
                                std::int64_t panel_end) {
    const std::int64_t kp = panel_inner_size(a.type, a.k);
    const std::int64_t size = panel_elements(a.type, a.k);
    // In bfloat16 a panel unit holds two consecutive k values per output; in f32 it holds one.
    const std::int64_t weight_step = a.type == ElementType::BFloat16 ? 2 : 1;  // elements per panel unit
    // The x tiles are packed in units of row_step k values per row, all of a tile's rows side by
    // side within each unit.
    const std::int64_t row_step = packed_rows_columns_per_unit(layout);
    const PanelTiles tiles(a.rows, layout.max_tile_rows);
    for (std::int64_t p = panel_begin; p < panel_end; ++p)
        for (std::int64_t t = 0; t < tiles.count; ++t) {
            const std::int64_t first = tiles.first_row(t);
            const std::int64_t mb = tiles.rows_of(t);
            for (std::int64_t m = 0; m < mb; ++m)
                for (std::int64_t o = 0; o < kPanelOutputs && p * kPanelOutputs + o < a.n; ++o) {
                    const std::int64_t n = p * kPanelOutputs + o;
                    float sum = 0.0f;
                    for (std::int64_t k = 0; k < kp; ++k) {
                        // Example with row_step 2, mb 3, m 1, k 5: unit 2 starts 2*3*2 = 12 into
                        // the tile, row 1 adds 2 and k % 2 adds 1, giving first*kp + 15.
                        const std::int64_t xi = first * kp + (k / row_step) * mb * row_step + m * row_step + k % row_step;
                        const std::int64_t wi =
                            p * size + (k / weight_step) * kPanelOutputs * weight_step + o * weight_step + k % weight_step;
                        // The x tiles are read in the layout's tile type, which can differ from
                        // the weight type.
                        sum += element_at(layout.tile_type, a.x_tiles, xi) * element_at(a.type, a.panels, wi);
                    }
                    // The bias is added once, after the full sum, and read in the weight type.
                    if (a.bias != nullptr) sum += element_at(a.type, a.bias, n);
                    if (a.type == ElementType::BFloat16)
                        static_cast<std::uint16_t*>(a.y)[(first + m) * a.y_stride + n] = float_to_bfloat16(sum);
                    else
                        static_cast<float*>(a.y)[(first + m) * a.y_stride + n] = sum;
                }
        }
}

}  // namespace tessalin::kernels
