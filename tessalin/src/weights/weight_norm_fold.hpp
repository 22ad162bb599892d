#pragma once

// Folding a weight-norm pair (magnitude g, direction v) into the plain weight the layer takes:
// per output row o, w = v_row * (g[o] / max(||v_row||, 1e-12)), in 32-bit floats, the sum of
// squares taken in row order, then rounded once to the device's float type.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "weights/deferred_bytes.hpp"
#include "weights/float16.hpp"
#include "weights/raw_tensor.hpp"

namespace tessalin {

// The element types a weight-norm half may have: F16, BF16 and F32.
bool is_weight_norm_dtype(DtypeCode dtype);

// Widens `count` elements of such a type at `in` to 32-bit floats: F16 exactly, a NaN made
// quiet with sign and payload kept; BF16 as the upper half, a NaN first given its quiet bit.
void decode_weight_norm_run(DtypeCode dtype, const std::byte* in, std::size_t count, float* out);

// The folded weight of `out` rows of `inner` direction values each (the first out * inner
// elements of `direction`, of type `dtype`; g holds one magnitude per row), made only when the
// weight is applied: rows in chunks over oneTBB's pool, each value written once, as `target`
// (4 bytes per element for F32, else 2).
DeferredBytes folded_weight_norm(MappedBytes direction, DtypeCode dtype, std::uint64_t out, std::uint64_t inner,
                                 std::vector<float> g, CompactFloat target);

}  // namespace tessalin
