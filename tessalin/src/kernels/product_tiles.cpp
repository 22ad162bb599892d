#include "kernels/product_tiles.hpp"

#include <algorithm>

#include "tensor/library_parallel_for.hpp"
#include "tensor/serial_library_scope.hpp"

namespace tessalin::kernels {

namespace {

// `extent` shared out evenly over as many pieces of at most `wanted` as it takes, each rounded up
// to a multiple of `multiple` (the last piece takes what is left).
std::int64_t even_piece(std::int64_t extent, std::int64_t wanted, std::int64_t multiple) {
    const std::int64_t pieces = (extent + wanted - 1) / wanted;
    return std::min(extent, ((extent + pieces - 1) / pieces + multiple - 1) / multiple * multiple);
}

}  // namespace

void for_each_product_tile(std::int64_t products, std::int64_t m, std::int64_t n, std::int64_t k,
                           const ProductTileSize& size,
                           const std::function<void(std::int64_t product, const ProductTile& tile)>& multiply) {
    if (products <= 0 || m <= 0 || n <= 0) return;
    const std::int64_t terms = std::max<std::int64_t>(k, 1);
    const std::int64_t work = std::clamp(m * n * terms / size.wanted_tiles, size.min_work, size.max_work);
    const std::int64_t widest = std::min(n, size.max_columns);
    const std::int64_t rows = even_piece(m, std::min(m, std::max(size.min_rows, work / (widest * terms))), 8);
    const std::int64_t columns =
        even_piece(n, std::min(widest, std::max(size.min_columns, work / (rows * terms))), 16);
    const std::int64_t row_tiles = (m + rows - 1) / rows;
    const std::int64_t column_tiles = (n + columns - 1) / columns;
    const std::int64_t tiles = row_tiles * column_tiles;
    // Each product's tiles in column-block order, so that a thread's consecutive tiles share their
    // columns of b.
    library_parallel_for(0, products * tiles, 1, [&](std::int64_t first, std::int64_t last) {
        const SerialLibraryScope serial;
        for (std::int64_t index = first; index < last; ++index) {
            const std::int64_t tile = index % tiles;
            const std::int64_t row = tile % row_tiles * rows;
            const std::int64_t column = tile / row_tiles * columns;
            multiply(index / tiles, ProductTile{.row = row, .rows = std::min(rows, m - row), .column = column,
                                                .columns = std::min(columns, n - column)});
        }
    });
}

}  // namespace tessalin::kernels
