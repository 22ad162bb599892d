#include "kernels/row_matmul_packed.hpp"

#include <cstring>

#include "kernels/kernel_isa.hpp"

namespace tessalin::kernels {

namespace {

// The copy shared by weights and rows, on 4-byte units (a float32 element, a bfloat16 k pair):
// `count` source rows of k elements (source_stride elements apart) into a block that interleaves
// them per unit, `lanes` rows per unit; slots of missing rows and of the padding column are
// zero. Only units unit_begin..unit_end-1 are written. Done in column blocks of one cache line
// per source row, so rows a power of two apart (which share cache sets) are each read once.
template <typename Element>
void interleave(const Element* source, std::int64_t source_stride, std::int64_t count, std::int64_t k,
                std::int64_t lanes, Element* out, std::int64_t unit_begin, std::int64_t unit_end) {
    constexpr std::int64_t kStep = 4 / sizeof(Element);  // elements per unit
    constexpr std::int64_t kBlock = 16;                  // units per cache line
    const std::int64_t units = (k + kStep - 1) / kStep;
    const std::int64_t full = k / kStep;
    if (unit_end > units) unit_end = units;
    if (unit_begin >= unit_end) return;
    auto* slots = reinterpret_cast<unsigned char*>(out);
    if (count < lanes || unit_end > full)
        std::memset(slots + unit_begin * lanes * 4, 0, static_cast<std::size_t>((unit_end - unit_begin) * lanes * 4));
    const std::int64_t full_end = unit_end < full ? unit_end : full;
    for (std::int64_t j0 = unit_begin; j0 < full_end; j0 += kBlock) {
        const std::int64_t j1 = j0 + kBlock < full_end ? j0 + kBlock : full_end;
        for (std::int64_t r = 0; r < count; ++r) {
            const auto* row = reinterpret_cast<const unsigned char*>(source + r * source_stride);
            for (std::int64_t j = j0; j < j1; ++j) std::memcpy(slots + (j * lanes + r) * 4, row + j * 4, 4);
        }
    }
    if (unit_end > full)  // the last bfloat16 pair has one element; its partner slot stays zero
        for (std::int64_t r = 0; r < count; ++r) out[(full * lanes + r) * kStep] = source[r * source_stride + k - 1];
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
    for (std::int64_t p = 0; p < panel_count(n); ++p) {
        const std::int64_t first = p * kPanelOutputs;
        const std::int64_t count = n - first < kPanelOutputs ? n - first : kPanelOutputs;
        if (type == ElementType::BFloat16)
            interleave<std::uint16_t>(static_cast<const std::uint16_t*>(w) + first * w_stride, w_stride, count, k,
                                      kPanelOutputs, static_cast<std::uint16_t*>(panels) + p * size, 0, k);
        else
            interleave<float>(static_cast<const float*>(w) + first * w_stride, w_stride, count, k, kPanelOutputs,
                              static_cast<float*>(panels) + p * size, 0, k);
    }
}

std::int64_t packed_rows_elements(ElementType type, std::int64_t rows, std::int64_t k) {
    return rows * panel_inner_size(type, k);
}

std::int64_t packed_rows_units(ElementType type, std::int64_t k) { return type == ElementType::BFloat16 ? (k + 1) / 2 : k; }

void pack_rows_for_panels(const RowMatmulArgs& args, void* out, std::int64_t unit_begin, std::int64_t unit_end) {
    if (args.rows <= 0) return;
    const std::int64_t kp = panel_inner_size(args.type, args.k);
    const PanelTiles tiles(args.rows);
    for (std::int64_t t = 0; t < tiles.count; ++t) {
        const std::int64_t first = tiles.first_row(t);
        const std::int64_t count = tiles.rows_of(t);
        if (args.type == ElementType::BFloat16)
            interleave<std::uint16_t>(static_cast<const std::uint16_t*>(args.x) + first * args.x_stride,
                                      args.x_stride, count, args.k, count,
                                      static_cast<std::uint16_t*>(out) + first * kp, unit_begin, unit_end);
        else
            interleave<float>(static_cast<const float*>(args.x) + first * args.x_stride, args.x_stride, count,
                              args.k, count, static_cast<float*>(out) + first * kp, unit_begin, unit_end);
    }
}

bool panel_kernel_supported(ElementType type) {
    return isa_supported(type == ElementType::BFloat16 ? KernelIsa::Avx512Bf16 : KernelIsa::Avx512);
}

void row_matmul_panels(const PanelMatmulArgs& args, std::int64_t panel_begin, std::int64_t panel_end) {
    if (panel_begin >= panel_end || args.rows <= 0) return;
    row_matmul_panels_avx512(args, panel_begin, panel_end);
}

}  // namespace tessalin::kernels
