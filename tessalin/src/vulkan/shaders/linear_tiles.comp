#version 450
#extension GL_EXT_control_flow_attributes : require
// y = f(x) W^T (+ b) for many rows (a prefill, the estimator's doubled batch, the VAE's frames):
// a workgroup computes a tile of TILE_ROWS rows by TILE_OUTPUTS outputs, each invocation
// THREAD_ROWS x THREAD_OUTPUTS of them (rows ty, ty + TILE_ROWS / THREAD_ROWS, ...; outputs
// likewise, so neighbouring invocations read and write neighbouring values). Both operands go
// through shared memory TILE_K columns at a time, the input transformed as it is loaded; the
// loads of the next tile are issued before the current one is multiplied. Every
// output is summed over the whole inner dimension in order, one sum per output: the bits do not
// depend on the tile sizes.

layout(local_size_x_id = 0) in;
layout(constant_id = 1) const uint TILE_ROWS = 64;
layout(constant_id = 2) const uint TILE_OUTPUTS = 64;
layout(constant_id = 3) const uint THREAD_ROWS = 4;
layout(constant_id = 4) const uint THREAD_OUTPUTS = 4;
layout(constant_id = 5) const uint TILE_K = 16;            // a multiple of 8
layout(constant_id = 6) const uint SHARED_FLOATS = 2080;  // both tiles, NORM_PARTIALS per row, a band of sums

const uint WORKGROUP = gl_WorkGroupSize.x;  // (TILE_ROWS / THREAD_ROWS) * (TILE_OUTPUTS / THREAD_OUTPUTS)
// The tiles are stored k-major with a pad of one, which spreads a column's values over the banks.
const uint X_PITCH = TILE_ROWS + 1;
const uint W_PITCH = TILE_OUTPUTS + 1;
const uint W_TILE = TILE_K * X_PITCH;  // where the weight tile starts in smem

shared float smem[SHARED_FLOATS];
shared float inv_rms[TILE_ROWS];

#include "linear_common.glsl"

// Each invocation's share of a staged tile, held in registers between its load and its store.
const uint X_LOADS = (TILE_ROWS * TILE_K + WORKGROUP - 1) / WORKGROUP;
#ifdef WEIGHT_VEC
const uint W_VECTORS = TILE_K / WEIGHT_VEC_LEN;
const uint W_LOADS = (TILE_OUTPUTS * W_VECTORS + WORKGROUP - 1) / WORKGROUP;
#else
const uint W_LOADS = (TILE_OUTPUTS * TILE_K + WORKGROUP - 1) / WORKGROUP;
#endif

float x_next[X_LOADS];
#ifdef WEIGHT_VEC
vec4 w_next_lo[W_LOADS];
vec4 w_next_hi[W_LOADS];
#else
float w_next[W_LOADS];
#endif

// Loads the inputs [k0, k0 + TILE_K) of the tile's rows (transformed) and weights into registers;
// zeros past the rows, the outputs and the inner size.
void load_tile(uint k0, uint invocation, uint row0, uint out0, uint rows) {
    const uint width = min(TILE_K, pc.in_cols - k0);
    [[unroll]] for (uint l = 0; l < X_LOADS; ++l) {
        const uint i = invocation + l * WORKGROUP;
        const uint m = i / TILE_K;
        const uint k = i % TILE_K;
        x_next[l] = 0.0;
        if (i < TILE_ROWS * TILE_K && m < rows && k < width) x_next[l] = input_at(x_row(row0 + m), m, k0 + k);
    }
#ifdef WEIGHT_VEC
    [[unroll]] for (uint l = 0; l < W_LOADS; ++l) {
        const uint i = invocation + l * WORKGROUP;
        const uint n = i / W_VECTORS;
        const uint kv = i % W_VECTORS;
        w_next_lo[l] = vec4(0.0);
        w_next_hi[l] = vec4(0.0);
        if (i < TILE_OUTPUTS * W_VECTORS && out0 + n < pc.out_cols && kv * WEIGHT_VEC_LEN < width)
            weight_chunk(((out0 + n) * pc.in_cols + k0) / WEIGHT_VEC_LEN + kv, w_next_lo[l], w_next_hi[l]);
    }
#else
    [[unroll]] for (uint l = 0; l < W_LOADS; ++l) {
        const uint i = invocation + l * WORKGROUP;
        const uint n = i / TILE_K;
        const uint k = i % TILE_K;
        w_next[l] = 0.0;
        if (i < TILE_OUTPUTS * TILE_K && out0 + n < pc.out_cols && k < width)
            w_next[l] = weight_at((out0 + n) * pc.in_cols + k0 + k);
    }
#endif
}

// The registers into the tiles in shared memory, k-major.
void store_tile(uint invocation) {
    [[unroll]] for (uint l = 0; l < X_LOADS; ++l) {
        const uint i = invocation + l * WORKGROUP;
        if (i < TILE_ROWS * TILE_K) smem[(i % TILE_K) * X_PITCH + i / TILE_K] = x_next[l];
    }
#ifdef WEIGHT_VEC
    [[unroll]] for (uint l = 0; l < W_LOADS; ++l) {
        const uint i = invocation + l * WORKGROUP;
        if (i >= TILE_OUTPUTS * W_VECTORS) continue;
        const uint at = W_TILE + (i % W_VECTORS) * WEIGHT_VEC_LEN * W_PITCH + i / W_VECTORS;
        [[unroll]] for (uint e = 0; e < 4; ++e) smem[at + e * W_PITCH] = w_next_lo[l][e];
#ifdef WEIGHT_F16
        [[unroll]] for (uint e = 0; e < 4; ++e) smem[at + (4 + e) * W_PITCH] = w_next_hi[l][e];
#endif
    }
#else
    [[unroll]] for (uint l = 0; l < W_LOADS; ++l) {
        const uint i = invocation + l * WORKGROUP;
        if (i < TILE_OUTPUTS * TILE_K) smem[W_TILE + (i % TILE_K) * W_PITCH + i / TILE_K] = w_next[l];
    }
#endif
}

void main() {
    const uint invocation = gl_LocalInvocationID.x;
    const uint thread_cols = TILE_OUTPUTS / THREAD_OUTPUTS;
    const uint thread_lines = TILE_ROWS / THREAD_ROWS;
    const uint tx = invocation % thread_cols;
    const uint ty = invocation / thread_cols;
    const uint row0 = gl_WorkGroupID.y * TILE_ROWS;
    const uint out0 = gl_WorkGroupID.x * TILE_OUTPUTS;
    const uint rows = min(TILE_ROWS, pc.rows - row0);
    const uint in_cols = pc.in_cols;

    if (transform() == TRANSFORM_RMS_NORM) rms_prologue(row0, rows, invocation, WORKGROUP);

    float acc[THREAD_ROWS * THREAD_OUTPUTS];
    [[unroll]] for (uint i = 0; i < THREAD_ROWS * THREAD_OUTPUTS; ++i) acc[i] = 0.0;

    // The next tile's loads are in flight while this one is multiplied.
    if (in_cols > 0) load_tile(0, invocation, row0, out0, rows);
    for (uint k0 = 0; k0 < in_cols; k0 += TILE_K) {
        const uint width = min(TILE_K, in_cols - k0);
        barrier();
        store_tile(invocation);
        barrier();
        if (k0 + TILE_K < in_cols) load_tile(k0 + TILE_K, invocation, row0, out0, rows);

        for (uint k = 0; k < width; ++k) {
            float a[THREAD_ROWS];
            float b[THREAD_OUTPUTS];
            [[unroll]] for (uint i = 0; i < THREAD_ROWS; ++i) a[i] = smem[k * X_PITCH + ty + i * thread_lines];
            [[unroll]] for (uint j = 0; j < THREAD_OUTPUTS; ++j) b[j] = smem[W_TILE + k * W_PITCH + tx + j * thread_cols];
            [[unroll]] for (uint i = 0; i < THREAD_ROWS; ++i)
                [[unroll]] for (uint j = 0; j < THREAD_OUTPUTS; ++j) acc[i * THREAD_OUTPUTS + j] += a[i] * b[j];
        }
    }

    // The sums pass through shared memory, a band of rows at a time, so that one copy of the
    // epilogue finishes them and neighbouring invocations write neighbouring outputs.
    const uint band = SHARED_FLOATS / TILE_OUTPUTS;
    for (uint first = 0; first < TILE_ROWS; first += band) {
        barrier();
        [[unroll]] for (uint i = 0; i < THREAD_ROWS; ++i) {
            const uint m = ty + i * thread_lines;
            if (m < first || m >= first + band) continue;
            [[unroll]] for (uint j = 0; j < THREAD_OUTPUTS; ++j)
                smem[(m - first) * TILE_OUTPUTS + tx + j * thread_cols] = acc[i * THREAD_OUTPUTS + j];
        }
        barrier();
        for (uint e = invocation; e < band * TILE_OUTPUTS; e += WORKGROUP) {
            const uint m = first + e / TILE_OUTPUTS;
            const uint n = out0 + e % TILE_OUTPUTS;
            if (m < rows && n < pc.out_cols) store_output(row0 + m, n, smem[e]);
        }
    }
}
