/*
 * Fills a SnakeTerms buffer on the device from stored weights, using one conversion shader whose
 * f16 or f32 variant follows the source type. record_terms converts `count` values starting at a
 * source element offset and writes them at an element offset in the terms, with a flag for the
 * reciprocal. The alpha call writes from offset 0 with that flag set. The affine-row call writes
 * one table row as the scale at 2C or as the shift at 3C, past alpha and its reciprocal.
 */
#include "vulkan/kernels/snake_terms.hpp"

#include "vulkan/kernels/launch.hpp"
#include "vulkan/shaders/shader_registry.hpp"

namespace tessalin::vulkan {

namespace {

constexpr std::uint32_t kTermsGroupSize = 128;

struct TermsPush {
    std::uint32_t source_offset;
    std::uint32_t out_offset;
    std::uint32_t count;
    std::uint32_t inverse;
};

void record_terms(CommandStream& stream, ElementType type, const BufferView& source, std::uint32_t source_offset,
                  const SnakeTerms& terms, std::uint32_t out_offset, std::uint32_t count, bool inverse) {
    const Pipeline* pipeline = launch_pipeline(
        stream, by_weight_type(type, shaders::vae_snake_terms_f16, shaders::vae_snake_terms_f32), 2, sizeof(TermsPush));
    if (pipeline == nullptr) return;
    // The source values read count as weight traffic: C f16 values add 2C bytes.
    stream.count_weight_bytes(std::uint64_t{count} * element_bytes(type));
    stream.dispatch(*pipeline, {Binding{source, Access::Read}, Binding{terms.view, Access::Write}},
                    TermsPush{source_offset, out_offset, count, inverse ? 1u : 0u},
                    Groups{static_cast<std::uint32_t>(groups_for(count, kTermsGroupSize)), 1, 1});
}

}  // namespace

void record_snake_alpha(CommandStream& stream, const WeightVector& alpha, const SnakeTerms& terms) {
    record_terms(stream, alpha.type, alpha.view, 0, terms, 0, terms.channels, true);
}

void record_snake_affine_row(CommandStream& stream, const WeightMatrix& table, std::uint32_t row, bool shift,
                             const SnakeTerms& terms) {
    // The parts are scanned for the one that holds `row`; a row outside every part records
    // nothing.
    for (const WeightPart& part : table.parts) {
        if (row < part.first_row || row >= part.first_row + part.rows) continue;
        // The offset is counted from that part's own view. Row 10 of a part starting at row 8,
        // with 512 columns, starts at element 1024.
        const std::uint32_t offset = (row - part.first_row) * table.cols;
        record_terms(stream, table.type, part.view, offset, terms, (shift ? 3 : 2) * terms.channels, terms.channels,
                     false);
    }
}

}  // namespace tessalin::vulkan
