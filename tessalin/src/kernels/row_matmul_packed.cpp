#include "kernels/row_matmul_packed.hpp"

#include <cstring>
#include <type_traits>

#include "kernels/bfloat16_bits.hpp"
#include "kernels/kernel_isa.hpp"

namespace tessalin::kernels {

namespace {

// The copy shared by weights and rows: `count` source rows of k elements (source_stride elements
// apart) into a block that interleaves them per unit of kStep elements, `lanes` rows per unit
// (a float32 element, a bfloat16 k pair, or a bfloat16 element widened to f32); slots of missing
// rows and of the padding past k are zero. Only units unit_begin..unit_end-1 of `units` are
// written. Done in column blocks of about one cache line per source row, so rows a power of two
// apart (which share cache sets) are each read once.
template <typename Source, typename Slot, std::int64_t kStep, typename Convert>
void interleave(const Source* source, std::int64_t source_stride, std::int64_t count, std::int64_t k,
                std::int64_t units, std::int64_t lanes, Slot* out, std::int64_t unit_begin, std::int64_t unit_end,
                Convert convert) {
    constexpr std::int64_t kBlock = 64 / (kStep * sizeof(Source));  // units per cache line of the source
    const std::int64_t full = k / kStep;                             // units with every element in k
    if (unit_end > units) unit_end = units;
    if (unit_begin >= unit_end) return;
    if (count < lanes || unit_end > full)
        std::memset(out + unit_begin * lanes * kStep, 0,
                    static_cast<std::size_t>((unit_end - unit_begin) * lanes * kStep) * sizeof(Slot));
    const std::int64_t full_end = unit_end < full ? unit_end : full;
    for (std::int64_t j0 = unit_begin; j0 < full_end; j0 += kBlock) {
        const std::int64_t j1 = j0 + kBlock < full_end ? j0 + kBlock : full_end;
        for (std::int64_t r = 0; r < count; ++r) {
            const Source* row = source + r * source_stride;
            for (std::int64_t j = j0; j < j1; ++j) {
                if constexpr (std::is_same_v<Source, Slot>)
                    std::memcpy(out + (j * lanes + r) * kStep, row + j * kStep, kStep * sizeof(Source));
                else
                    for (std::int64_t s = 0; s < kStep; ++s) out[(j * lanes + r) * kStep + s] = convert(row[j * kStep + s]);
            }
        }
    }
    // A last unit that reaches past k (half a bfloat16 pair): its elements in k, the rest stay zero.
    if (full < unit_end && full * kStep < k)
        for (std::int64_t r = 0; r < count; ++r)
            for (std::int64_t e = full * kStep; e < k; ++e)
                out[(full * lanes + r) * kStep + e - full * kStep] = convert(source[r * source_stride + e]);
}

template <typename T>
T same(T v) {
    return v;
}

// One block of `count` rows (or weight rows) in the layout `tile_type` gives them; see interleave.
void interleave_block(ElementType type, ElementType tile_type, const void* source, std::int64_t source_stride,
                      std::int64_t count, std::int64_t k, std::int64_t lanes, void* out, std::int64_t unit_begin,
                      std::int64_t unit_end) {
    const std::int64_t units = packed_rows_units(type, {tile_type, lanes}, k);
    if (type == ElementType::Float32)
        interleave<float, float, 1>(static_cast<const float*>(source), source_stride, count, k, units, lanes,
                                    static_cast<float*>(out), unit_begin, unit_end, same<float>);
    else if (tile_type == ElementType::BFloat16)
        interleave<std::uint16_t, std::uint16_t, 2>(static_cast<const std::uint16_t*>(source), source_stride, count,
                                                    k, units, lanes, static_cast<std::uint16_t*>(out), unit_begin,
                                                    unit_end, same<std::uint16_t>);
    else
        interleave<std::uint16_t, float, 1>(static_cast<const std::uint16_t*>(source), source_stride, count, k, units,
                                            lanes, static_cast<float*>(out), unit_begin, unit_end, bfloat16_to_float);
}

}  // namespace

std::int64_t panel_inner_size(ElementType type, std::int64_t k) {
    return type == ElementType::BFloat16 ? (k + 1) / 2 * 2 : k;
}

std::int64_t panel_elements(ElementType type, std::int64_t k) { return kPanelOutputs * panel_inner_size(type, k); }

std::int64_t panel_count(std::int64_t n) { return (n + kPanelOutputs - 1) / kPanelOutputs; }

void pack_weight_panels(ElementType type, const void* w, std::int64_t w_stride, std::int64_t n, std::int64_t k,
                        void* panels) {
    const std::int64_t size = panel_elements(type, k);
    const std::int64_t bytes = element_bytes(type);
    for (std::int64_t p = 0; p < panel_count(n); ++p) {
        const std::int64_t first = p * kPanelOutputs;
        const std::int64_t count = n - first < kPanelOutputs ? n - first : kPanelOutputs;
        interleave_block(type, type, static_cast<const unsigned char*>(w) + first * w_stride * bytes, w_stride, count, k,
                         kPanelOutputs, static_cast<unsigned char*>(panels) + p * size * bytes, 0, k);
    }
}

PanelRowLayout panel_row_layout(ElementType type, KernelIsa isa) {
    if (isa == KernelIsa::Avx512Bf16 && type == ElementType::BFloat16) return {ElementType::BFloat16, kAvx512PanelTileRows};
    return {ElementType::Float32, kAvx512PanelTileRows};
}

std::int64_t packed_rows_bytes(ElementType type, const PanelRowLayout& layout, std::int64_t rows, std::int64_t k) {
    return rows * panel_inner_size(type, k) * element_bytes(layout.tile_type);
}

std::int64_t packed_rows_units(ElementType type, const PanelRowLayout& layout, std::int64_t k) {
    return panel_inner_size(type, k) / packed_rows_columns_per_unit(layout);
}

std::int64_t packed_rows_columns_per_unit(const PanelRowLayout& layout) {
    return layout.tile_type == ElementType::BFloat16 ? 2 : 1;
}

void pack_rows_for_panels(const RowMatmulArgs& args, const PanelRowLayout& layout, void* out,
                          std::int64_t unit_begin, std::int64_t unit_end) {
    if (args.rows <= 0) return;
    const std::int64_t kp = panel_inner_size(args.type, args.k);
    const std::int64_t source_bytes = element_bytes(args.type);
    const std::int64_t tile_bytes = element_bytes(layout.tile_type);
    const PanelTiles tiles(args.rows, layout.max_tile_rows);
    for (std::int64_t t = 0; t < tiles.count; ++t) {
        const std::int64_t first = tiles.first_row(t);
        interleave_block(args.type, layout.tile_type,
                         static_cast<const unsigned char*>(args.x) + first * args.x_stride * source_bytes,
                         args.x_stride, tiles.rows_of(t), args.k, tiles.rows_of(t),
                         static_cast<unsigned char*>(out) + first * kp * tile_bytes, unit_begin, unit_end);
    }
}

bool panel_kernel_runs_on(KernelIsa isa) { return isa >= KernelIsa::Avx2 && isa_supported(isa); }

bool panel_body_runs_on(KernelIsa isa) { return isa >= KernelIsa::Avx512 && isa_supported(isa); }

bool panel_kernel_supported(ElementType) { return panel_kernel_runs_on(best_isa()); }

// Measured at 8 threads on the model's shapes, the same on every level: at 2 rows the row kernel
// is 10-45 % faster (both run at the memory floor, and the panel product's row copy and hand-off
// cost more than they save), around 3 the two are level, and from 4 rows the panels are as fast or
// faster (by 10-30 % from 5 rows).
std::int64_t panel_rows_threshold(KernelIsa) { return 4; }

void row_matmul_panels(const PanelMatmulArgs& args, std::int64_t panel_begin, std::int64_t panel_end, KernelIsa isa) {
    if (panel_begin >= panel_end || args.rows <= 0) return;
    switch (isa) {
        case KernelIsa::Avx512Bf16:
            if (args.type == ElementType::BFloat16) {
                row_matmul_panels_avx512_bf16(args, panel_begin, panel_end);
                return;
            }
            row_matmul_panels_avx512(args, panel_begin, panel_end);
            return;
        case KernelIsa::Avx512:
            row_matmul_panels_avx512(args, panel_begin, panel_end);
            return;
        case KernelIsa::Avx2:
        case KernelIsa::Portable:
            break;
    }
    row_matmul_panels_portable(args, panel_row_layout(args.type, isa), panel_begin, panel_end);
}

}  // namespace tessalin::kernels
