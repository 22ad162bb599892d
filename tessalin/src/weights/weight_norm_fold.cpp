// Built with -ffp-contract=off: every product and sum of the fold is rounded on its own.
#include "weights/weight_norm_fold.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "weights/parallel_chunks.hpp"

namespace tessalin {

namespace {

// Direction bytes read from the file at a time (whole rows, at least one).
constexpr std::size_t kReadBlockBytes = std::size_t{64} << 10;

std::size_t target_width(CompactFloat target) { return target == CompactFloat::F32 ? 4 : 2; }

// Each value of a row times f, stored as `Target`.
template <CompactFloat Target>
void scale_row(const float* v, std::uint64_t inner, float f, std::byte* out) {
    for (std::uint64_t j = 0; j < inner; ++j) {
        const float w = v[j] * f;
        if constexpr (Target == CompactFloat::F32) {
            std::memcpy(out + 4 * j, &w, 4);
        } else {
            const std::uint16_t h = Target == CompactFloat::F16 ? f32_to_f16_bits(w) : f32_to_bf16_bits(w);
            std::memcpy(out + 2 * j, &h, 2);
        }
    }
}

// One output row: its norm in row order, the factor g / max(norm, 1e-12), each value times it.
void fold_row(const float* v, std::uint64_t inner, float g, CompactFloat target, std::byte* out) {
    float s = 0.0f;
    for (std::uint64_t j = 0; j < inner; ++j) {
        const float square = v[j] * v[j];
        s = s + square;
    }
    const float n = std::sqrt(s);
    const float d = std::isnan(n) ? 1e-12f : std::max(n, 1e-12f);
    const float f = g / d;
    switch (target) {
        case CompactFloat::F32: scale_row<CompactFloat::F32>(v, inner, f, out); break;
        case CompactFloat::BF16: scale_row<CompactFloat::BF16>(v, inner, f, out); break;
        case CompactFloat::F16: scale_row<CompactFloat::F16>(v, inner, f, out); break;
    }
}

}  // namespace

bool is_weight_norm_dtype(DtypeCode dtype) {
    return dtype == DtypeCode::F16 || dtype == DtypeCode::BF16 || dtype == DtypeCode::F32;
}

void decode_weight_norm_run(DtypeCode dtype, const std::byte* in, std::size_t count, float* out) {
    if (dtype == DtypeCode::F32) {
        if (count > 0) std::memcpy(out, in, count * 4);
        return;
    }
    const auto widen = [&](auto decode) {
        for (std::size_t i = 0; i < count; ++i) {
            std::uint16_t bits;
            std::memcpy(&bits, in + 2 * i, 2);
            out[i] = decode(bits);
        }
    };
    if (dtype == DtypeCode::F16) widen([](std::uint16_t bits) { return f16_bits_to_f32(bits); });
    else widen([](std::uint16_t bits) { return bf16_bits_to_f32(bits); });
}

DeferredBytes folded_weight_norm(MappedBytes direction, DtypeCode dtype, std::uint64_t out, std::uint64_t inner,
                                 std::vector<float> g, CompactFloat target) {
    const std::size_t width = target_width(target);
    const std::size_t in_width = dtype_size(dtype);
    // Rows whole: a row's factor needs all of its values, so a range that cuts into a row folds
    // all of it (write_in_units).
    auto fold_whole_rows = [direction = std::move(direction), dtype, inner, g = std::move(g), target, width,
                            in_width](std::size_t first_row, std::span<std::byte> bytes) -> Result<void> {
        const std::size_t row_bytes = inner * in_width;
        // Whole rows per chunk, about as many values as a conversion chunk holds; read from the
        // file in blocks of whole rows small enough to stay in cache.
        const std::size_t rows_per_chunk = std::max<std::size_t>(1, kConversionChunkElements / std::max<std::uint64_t>(inner, 1));
        const std::size_t rows_per_block = std::max<std::size_t>(1, kReadBlockBytes / std::max<std::size_t>(row_bytes, 1));
        const auto fold_rows = [&](std::size_t, std::size_t first, std::size_t last) -> Result<void> {
            std::vector<float> row(inner);
            std::vector<std::byte> scratch;
            for (std::size_t block = first; block < last; block += rows_per_block) {
                const std::size_t rows = std::min(rows_per_block, last - block);
                auto read = direction.view((first_row + block) * row_bytes, rows * row_bytes, scratch);
                if (!read) return std::unexpected(std::move(read).error());
                const std::byte* v = read->data();
                for (std::size_t o = block; o < block + rows; ++o) {
                    decode_weight_norm_run(dtype, v + (o - block) * row_bytes, inner, row.data());
                    fold_row(row.data(), inner, g[first_row + o], target, bytes.data() + o * inner * width);
                }
            }
            return {};
        };
        return for_each_chunk_or_fail(bytes.size() / (inner * width), rows_per_chunk, fold_rows);
    };
    const std::size_t row_out_bytes = inner * width;
    return DeferredBytes(out * row_out_bytes, [row_out_bytes, fold_whole_rows = std::move(fold_whole_rows)](
                                                  std::size_t offset, std::span<std::byte> bytes) {
        return write_in_units(row_out_bytes, offset, bytes, fold_whole_rows);
    });
}

}  // namespace tessalin
