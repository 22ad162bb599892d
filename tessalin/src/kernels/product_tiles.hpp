#pragma once

// The tiles a matrix product's output is cut into so that every output is summed in one order
// whatever the team: their shape follows from the product's sizes alone, and each is multiplied
// over the whole inner size on one thread. The tensor library's and oneDNN's own threading split
// a product by the size of the team they find, and for some shapes split the summed dimension
// too (oneDNN's f32 product on AVX2 and for long sums on AVX-512, its bfloat16 product for long
// sums of few outputs and for some many-row shapes), so a call handed to them whole rounds
// differently on a busy machine than on a quiet one.

#include <cstdint>
#include <functional>

namespace tessalin::kernels {

// How large a product's tiles are: up to `max_columns` columns and rows for about w multiply-adds,
// but at least `min_rows`; where the product has fewer rows than that, fewer columns for about w,
// but at least `min_columns`. Both are then shared out evenly (columns in multiples of 16, rows
// of 8) over as many tiles as they make. w is the product's multiply-adds over `wanted_tiles`,
// held to [min_work, max_work]: small tiles where the product is small enough to need them to
// keep the threads busy, large ones elsewhere, which pay better for each call's fixed costs.
struct ProductTileSize {
    std::int64_t max_columns = 0;
    std::int64_t min_columns = 0;
    std::int64_t min_rows = 0;
    std::int64_t min_work = 0;
    std::int64_t max_work = 0;
    std::int64_t wanted_tiles = 1;
};

// Rows row..row+rows-1 and columns column..column+columns-1 of the output.
struct ProductTile {
    std::int64_t row = 0;
    std::int64_t rows = 0;
    std::int64_t column = 0;
    std::int64_t columns = 0;
};

// Calls multiply(product, tile) once for every tile of `products` products of the same sizes
// ([m, n] outputs over k terms each), spread over the tensor library's threads (all on the
// calling thread inside one of its regions), each call under a SerialLibraryScope, so that the
// libraries it calls run on that thread alone.
void for_each_product_tile(std::int64_t products, std::int64_t m, std::int64_t n, std::int64_t k,
                           const ProductTileSize& size,
                           const std::function<void(std::int64_t product, const ProductTile& tile)>& multiply);

}  // namespace tessalin::kernels
