/*
 * Implements the three fused Snake kernels of the time-major path. Each kernel widens an
 * activation row to f32 and applies Snake, v + inverse·sin²(alpha·v) with v = x·scale + bias,
 * before narrowing the result back. One kernel writes the result as shifted-row operands, one runs
 * it through a tiled depthwise convolution and a second Snake, and one dots it with a single
 * output filter. Work is cut into rows or tiles, and run_parallel runs each chunk through an
 * AVX2/FMA compile of the job when the processor has one. bfloat16 tensors are handled as raw
 * 16-bit words.
 */
#include "audiovae/time_major_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <torch/types.h>

#include "audiovae/snake_math.hpp"
#include "tensor/library_parallel_for.hpp"

namespace tessalin {

namespace {

using namespace snake_math;

// Raw pointers to the four f32 term vectors, so inner loops touch no tensor; valid only while the
// SnakeRowTerms they came from stay alive.
struct Terms {
    const float* alpha;
    const float* inverse;
    const float* scale;
    const float* bias;
};

// data_ptr<float> needs every term defined and f32, and the loops index them as contiguous [C].
Terms raw(const SnakeRowTerms& t) {
    return Terms{t.alpha.data_ptr<float>(), t.inverse_alpha.data_ptr<float>(), t.scale.data_ptr<float>(),
                 t.bias.data_ptr<float>()};
}

// One row of n channels; false when some |alpha v| lies outside the reduced range (the row is
// then wrong and row_with_library_sine computes it again).
template <class In, class Out>
TESSALIN_SNAKE_INLINE bool row_body(const In* __restrict x, Out* __restrict y, std::int64_t n, const Terms& c) {
    // The flag is gathered for the whole row instead of breaking out, so the loop body has no
    // branch.
    int outside = 0;
    for (std::int64_t i = 0; i < n; ++i) {
        // The bias here is where a pending per-channel bias is folded into the activation.
        const float v = widen(x[i]) * c.scale[i] + c.bias[i];
        const float t = c.alpha[i] * v;
        outside |= static_cast<int>(std::fabs(t) > kReducedRange);
        // Even an out-of-range element is written; the caller then redoes the whole row.
        narrow(v + c.inverse[i] * reduced_sine_squared(t), y[i]);
    }
    return outside == 0;
}

template <class In, class Out>
void row_with_library_sine(const In* x, Out* y, std::int64_t n, const Terms& c) {
    // The full-range path: every element of the row is recomputed with std::sin, not only the ones
    // that fell outside.
    for (std::int64_t i = 0; i < n; ++i) {
        const float v = widen(x[i]) * c.scale[i] + c.bias[i];
        const float s = std::sin(c.alpha[i] * v);
        narrow(v + c.inverse[i] * (s * s), y[i]);
    }
}

template <class In, class Out>
TESSALIN_SNAKE_INLINE void snake_row(const In* x, Out* y, std::int64_t n, const Terms& c) {
    // If one channel of 512 leaves the reduced range, all 512 are computed twice, the second time
    // with std::sin.
    if (!row_body(x, y, n, c)) row_with_library_sine(x, y, n, c);
}

// acc = bias + sum_k weight[k] * rows[k*dilation] over n channels, rows f32 with stride n.
TESSALIN_SNAKE_INLINE void depthwise_row(const float* __restrict rows, const float* __restrict weight,
                                         const float* __restrict bias, std::int64_t kernel, std::int64_t dilation,
                                         float* __restrict acc, std::int64_t n) {
    // The accumulator starts at the convolution's bias, so no separate bias pass is needed.
    for (std::int64_t i = 0; i < n; ++i) acc[i] = bias[i];
    for (std::int64_t k = 0; k < kernel; ++k) {
        // `rows` points at frame t - (K-1)·d, so tap k reads frame t - (K-1-k)·d; with K = 7 and d
        // = 3, tap 0 reads t - 18 and tap 6 reads t.
        const float* row = rows + k * dilation * n;
        const float* w = weight + k * n;
        for (std::int64_t i = 0; i < n; ++i) acc[i] += w[i] * row[i];
    }
}

// sum_i a[i] * b[i] in 16 independent partial sums, so that the loop vectorises.
TESSALIN_SNAKE_INLINE float dot(const float* __restrict a, const float* __restrict b, std::int64_t n) {
    constexpr std::int64_t kLanes = 16;
    float partial[kLanes] = {};
    std::int64_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        for (std::int64_t l = 0; l < kLanes; ++l) partial[l] += a[i + l] * b[i + l];
    }
    // Leftover elements keep their lane by index. With n = 40, elements 0..31 fill two full passes
    // and 32..39 go to lanes 0..7. The summation order depends only on n, not on how rows were
    // split over threads.
    for (; i < n; ++i) partial[i % kLanes] += a[i] * b[i];
    float sum = 0.0f;
    for (float p : partial) sum += p;
    return sum;
}

// Rows per tile of a kernel that keeps a tile's activation (plus its halo) in f32 scratch:
// about 256 KiB of scratch.
std::int64_t tile_rows(std::int64_t channels) {
    // 65536 floats are 256 KiB. With 512 channels that is 128 rows; 16 channels would give 4096
    // and are clamped to 2048; 8192 channels would give 8 and are clamped up to 16.
    return std::clamp<std::int64_t>(65536 / std::max<std::int64_t>(channels, 1), 16, 2048);
}

// A job's rows [begin, end) run in one call, compiled once for the portable instruction set and
// once for AVX2 with FMA; the parallel loop calls the variant the processor supports.
template <class Job>
void run_portable(const Job& job, std::int64_t begin, std::int64_t end) {
    job.run(begin, end);
}

#ifdef TESSALIN_SNAKE_AVX2
template <class Job>
TESSALIN_SNAKE_AVX2_TARGET void run_avx2(const Job& job, std::int64_t begin, std::int64_t end) {
    job.run(begin, end);
}
#endif

template <class Job>
void run_parallel(const Job& job, std::int64_t count, std::int64_t grain) {
    // The variant is chosen once per call, before the loop, so every chunk runs the same compiled
    // code.
    auto run = &run_portable<Job>;
#ifdef TESSALIN_SNAKE_AVX2
    if (has_avx2_fma()) run = &run_avx2<Job>;
#endif
    // On libtorch's threads, like the products and convolutions between these passes.
    library_parallel_for(0, count, grain, [&](std::int64_t begin, std::int64_t end) { run(job, begin, end); });
}

// Rows [begin, end) of the [B*L] rows of snake_shifted_rows.
template <class E>
struct ShiftedRows {
    const E* x;
    E* out;
    std::int64_t length, channels, taps;
    Terms terms;

    TESSALIN_SNAKE_INLINE void run(std::int64_t begin, std::int64_t end) const {
        const std::int64_t width = taps * channels;
        const auto row_bytes = static_cast<std::size_t>(channels) * sizeof(E);
        for (std::int64_t r = begin; r < end; ++r) {
            // r is the flat row b·length + q, so q is the frame within its batch; copies and zeros
            // are kept inside one batch.
            const std::int64_t q = r % length;
            E* row = out + r * width;
            snake_row(x + r * channels, row, channels, terms);
            // Each block of each output row has exactly one writer. Block 0 and the zeroed blocks
            // of row r are written by row r, and block j of row r + j is written by row r. This
            // lets rows split freely over threads; with taps = 2 and length 4, row 0 zeroes its
            // own block 1 and fills block 1 of row 1.
            for (std::int64_t j = 1; j < taps; ++j) {
                // This row's activation is also block j of row q + j; block j of this row is
                // zero when row q - j lies before the start.
                if (q + j < length) std::memcpy(out + (r + j) * width + j * channels, row, row_bytes);
                if (q - j < 0) std::memset(static_cast<void*>(row + j * channels), 0, row_bytes);
            }
        }
    }
};

// Fills scratch row i with the activation of frame t0 - halo + i for the frames up to t1,
// zero before frame 0.
template <class E>
TESSALIN_SNAKE_INLINE void snake_window(const E* x, std::int64_t t0, std::int64_t t1, std::int64_t halo,
                                        std::int64_t channels, const Terms& terms, float* scratch) {
    // Halo frames before t0 are recomputed by every tile, so tiles depend on no other tile's
    // output and run in any order.
    for (std::int64_t t = t0 - halo; t < t1; ++t) {
        float* s = scratch + (t - t0 + halo) * channels;
        // Frames before 0 get zeros rather than snake(0): with a pending bias, snake of a zero
        // frame is generally not zero.
        if (t < 0) {
            std::memset(s, 0, static_cast<std::size_t>(channels) * sizeof(float));
        } else {
            snake_row(x + t * channels, s, channels, terms);
        }
    }
}

// Tiles [begin, end) of snake_depthwise_snake: tile i covers frames of batch i / tiles.
template <class E>
struct SnakeDepthwiseSnake {
    const E* x;
    E* out;
    std::int64_t length, channels, rows, tiles;
    Terms first;
    const float* weight;
    const float* bias;
    std::int64_t kernel, dilation;
    Terms second;

    TESSALIN_SNAKE_INLINE void run(std::int64_t begin, std::int64_t end) const {
        // With K = 7 and d = 9 the halo is 54 frames.
        const std::int64_t halo = (kernel - 1) * dilation;
        // The scratch is allocated once per chunk of tiles and reused; it holds rows + halo frames
        // of f32.
        std::vector<float> scratch(static_cast<std::size_t>((rows + halo) * channels));
        std::vector<float> acc(static_cast<std::size_t>(channels));
        for (std::int64_t tile = begin; tile < end; ++tile) {
            // Tiles are numbered b·tiles + i. With length 1000 and 128 rows there are 8 tiles per
            // batch, and the last one covers frames 896..999 after the clamp of t1.
            const std::int64_t b = tile / tiles;
            const std::int64_t t0 = (tile % tiles) * rows;
            const std::int64_t t1 = std::min(length, t0 + rows);
            snake_window(x + b * length * channels, t0, t1, halo, channels, first, scratch.data());
            for (std::int64_t t = t0; t < t1; ++t) {
                // Scratch row t - t0 is frame t - halo, the oldest frame tap 0 needs.
                depthwise_row(scratch.data() + (t - t0) * channels, weight, bias, kernel, dilation, acc.data(),
                              channels);
                snake_row(acc.data(), out + (b * length + t) * channels, channels, second);
            }
        }
    }
};

// Tiles [begin, end) of snake_single_channel_conv.
template <class E>
struct SnakeSingleChannelConv {
    const E* x;
    E* out;
    std::int64_t length, channels, rows, tiles;
    Terms terms;
    const float* weight;
    std::int64_t kernel;
    float bias;

    TESSALIN_SNAKE_INLINE void run(std::int64_t begin, std::int64_t end) const {
        // The tail convolution has dilation 1, so its halo is kernel - 1 frames.
        const std::int64_t halo = kernel - 1;
        std::vector<float> scratch(static_cast<std::size_t>((rows + halo) * channels));
        for (std::int64_t tile = begin; tile < end; ++tile) {
            const std::int64_t b = tile / tiles;
            const std::int64_t t0 = (tile % tiles) * rows;
            const std::int64_t t1 = std::min(length, t0 + rows);
            snake_window(x + b * length * channels, t0, t1, halo, channels, terms, scratch.data());
            for (std::int64_t t = t0; t < t1; ++t) {
                // The window of frame t is kernel consecutive scratch rows, the layout of weight.
                const float* window = scratch.data() + (t - t0) * channels;
                // out is contiguous [B, 1, T], so element [b, 0, t] lies at b·length + t.
                narrow(dot(weight, window, kernel * channels) + bias, out[b * length + t]);
            }
        }
    }
};

using Bits = std::uint16_t;

// bfloat16 tensors are read as 16-bit words so the templates take E = Bits;
// data_ptr<c10::BFloat16> rejects any other dtype.
const Bits* bits_of(const torch::Tensor& t) { return reinterpret_cast<const Bits*>(t.data_ptr<c10::BFloat16>()); }
Bits* mutable_bits_of(torch::Tensor& t) { return reinterpret_cast<Bits*>(t.data_ptr<c10::BFloat16>()); }

}  // namespace

// out is indexed as contiguous [B·L, taps·C] rows and is not checked.
void snake_shifted_rows(const torch::Tensor& x, const SnakeRowTerms& terms, std::int64_t taps, torch::Tensor& out) {
    const std::int64_t batch = x.size(0);
    const std::int64_t length = x.size(1);
    const std::int64_t channels = x.size(2);
    const Terms t = raw(terms);
    // Each chunk gets about 16384 elements of one tap; with 512 channels that is 32 rows.
    const std::int64_t grain = std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(channels, 1));
    // Every non-f32 input goes to the bfloat16 branch.
    if (x.scalar_type() == torch::kFloat32) {
        run_parallel(ShiftedRows<float>{x.data_ptr<float>(), out.data_ptr<float>(), length, channels, taps, t},
                     batch * length, grain);
    } else {
        run_parallel(ShiftedRows<Bits>{bits_of(x), mutable_bits_of(out), length, channels, taps, t}, batch * length,
                     grain);
    }
}

// out must not overlap x, because a tile reads halo frames of x that another tile's output would
// already have overwritten.
void snake_depthwise_snake(const torch::Tensor& x, const SnakeRowTerms& first, const DepthwiseTaps& taps,
                           const SnakeRowTerms& second, torch::Tensor& out) {
    const std::int64_t batch = x.size(0);
    const std::int64_t length = x.size(1);
    const std::int64_t channels = x.size(2);
    const Terms a = raw(first);
    const Terms b = raw(second);
    const float* weight = taps.weight.data_ptr<float>();
    const float* bias = taps.bias.data_ptr<float>();
    const std::int64_t kernel = taps.weight.size(0);
    const std::int64_t rows = tile_rows(channels);
    // The tile count is the ceiling of length / rows. Each tile is large, so the grain is one
    // tile.
    const std::int64_t tiles = (length + rows - 1) / rows;
    if (x.scalar_type() == torch::kFloat32) {
        run_parallel(SnakeDepthwiseSnake<float>{x.data_ptr<float>(), out.data_ptr<float>(), length, channels, rows,
                                                tiles, a, weight, bias, kernel, taps.dilation, b},
                     batch * tiles, 1);
    } else {
        run_parallel(SnakeDepthwiseSnake<Bits>{bits_of(x), mutable_bits_of(out), length, channels, rows, tiles, a,
                                               weight, bias, kernel, taps.dilation, b},
                     batch * tiles, 1);
    }
}

torch::Tensor snake_single_channel_conv(const torch::Tensor& x, const SnakeRowTerms& terms,
                                        const torch::Tensor& weight, float bias) {
    const std::int64_t batch = x.size(0);
    const std::int64_t length = x.size(1);
    const std::int64_t channels = x.size(2);
    // The result is a fresh tensor in x's dtype, not a buffer view.
    torch::Tensor out = torch::empty({batch, 1, length}, x.options());
    const Terms t = raw(terms);
    const float* w = weight.data_ptr<float>();
    const std::int64_t kernel = weight.size(0);
    const std::int64_t rows = tile_rows(channels);
    const std::int64_t tiles = (length + rows - 1) / rows;
    if (x.scalar_type() == torch::kFloat32) {
        run_parallel(SnakeSingleChannelConv<float>{x.data_ptr<float>(), out.data_ptr<float>(), length, channels, rows,
                                                   tiles, t, w, kernel, bias},
                     batch * tiles, 1);
    } else {
        run_parallel(SnakeSingleChannelConv<Bits>{bits_of(x), mutable_bits_of(out), length, channels, rows, tiles, t,
                                                  w, kernel, bias},
                     batch * tiles, 1);
    }
    return out;
}

}  // namespace tessalin
