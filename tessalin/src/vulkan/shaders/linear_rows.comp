#version 450
#extension GL_EXT_control_flow_attributes : require
// y = f(x) W^T (+ b) for a few rows (the decode steps): memory-bound, so the weights are streamed
// once, every output's row of weights read by a team of TEAM invocations in whole vectors.
//
// A workgroup computes OUTPUTS outputs per invocation for (WORKGROUP / TEAM) * OUTPUTS outputs in
// all, for every row of the dispatch at once. The rows are staged in shared memory, TILE_K
// columns at a time, transformed as they are staged. Lane l of a team sums the chunks
// l, l + TEAM, l + 2 TEAM, ... of the inner dimension in order (a chunk is one weight vector, or
// one element where the inner size takes no vectors); a fixed tree then adds the TEAM partial
// sums. TILE_K is a multiple of TEAM chunks, so the order depends on TEAM alone.

layout(local_size_x_id = 0) in;
layout(constant_id = 1) const uint TEAM = 32;     // a power of two
layout(constant_id = 2) const uint OUTPUTS = 2;   // per invocation
layout(constant_id = 3) const uint ROWS_CAP = 1;  // the most rows of a dispatch
layout(constant_id = 4) const uint TILE_K = 512;  // >= WORKGROUP * OUTPUTS, >= NORM_PARTIALS

const uint WORKGROUP = gl_WorkGroupSize.x;

shared float smem[ROWS_CAP * TILE_K];
shared float inv_rms[ROWS_CAP];

#include "linear_common.glsl"

#ifdef WEIGHT_VEC
const uint CHUNK = WEIGHT_VEC_LEN;
#else
const uint CHUNK = 1;
#endif

void main() {
    const uint invocation = gl_LocalInvocationID.x;
    const uint team = invocation / TEAM;
    const uint lane = invocation % TEAM;
    const uint first_output = (gl_WorkGroupID.x * (WORKGROUP / TEAM) + team) * OUTPUTS;
    const uint rows = pc.rows;
    const uint in_cols = pc.in_cols;

    if (transform() == TRANSFORM_RMS_NORM) rms_prologue(0, rows, invocation, WORKGROUP);

    float acc[OUTPUTS * ROWS_CAP];
    [[unroll]] for (uint i = 0; i < OUTPUTS * ROWS_CAP; ++i) acc[i] = 0.0;

    for (uint tile = 0; tile < in_cols; tile += TILE_K) {
        const uint width = min(TILE_K, in_cols - tile);
        barrier();
        for (uint r = 0; r < rows; ++r) {
            const uint start = x_row(r);
            for (uint c = invocation; c < width; c += WORKGROUP) smem[r * TILE_K + c] = input_at(start, r, tile + c);
        }
        barrier();

        const uint chunks = width / CHUNK;
        for (uint c = lane; c < chunks; c += TEAM) {
#ifdef WEIGHT_VEC
            vec4 lo[OUTPUTS];
            vec4 hi[OUTPUTS];
            [[unroll]] for (uint o = 0; o < OUTPUTS; ++o) {
                lo[o] = vec4(0.0);
                hi[o] = vec4(0.0);
                const uint out_index = first_output + o;
                if (out_index < pc.out_cols) weight_chunk((out_index * in_cols + tile) / CHUNK + c, lo[o], hi[o]);
            }
            [[unroll]] for (uint r = 0; r < ROWS_CAP; ++r) {
                if (r < rows) {
                    const uint at = r * TILE_K + c * CHUNK;
                    const vec4 x_lo = vec4(smem[at], smem[at + 1], smem[at + 2], smem[at + 3]);
#ifdef WEIGHT_F16
                    const vec4 x_hi = vec4(smem[at + 4], smem[at + 5], smem[at + 6], smem[at + 7]);
                    [[unroll]] for (uint o = 0; o < OUTPUTS; ++o)
                        acc[o * ROWS_CAP + r] += dot(lo[o], x_lo) + dot(hi[o], x_hi);
#else
                    [[unroll]] for (uint o = 0; o < OUTPUTS; ++o) acc[o * ROWS_CAP + r] += dot(lo[o], x_lo);
#endif
                }
            }
#else
            float wv[OUTPUTS];
            [[unroll]] for (uint o = 0; o < OUTPUTS; ++o) {
                const uint out_index = first_output + o;
                wv[o] = out_index < pc.out_cols ? weight_at(out_index * in_cols + tile + c) : 0.0;
            }
            [[unroll]] for (uint r = 0; r < ROWS_CAP; ++r) {
                if (r < rows) {
                    const float xv = smem[r * TILE_K + c];
                    [[unroll]] for (uint o = 0; o < OUTPUTS; ++o) acc[o * ROWS_CAP + r] += wv[o] * xv;
                }
            }
#endif
        }
    }

    // The partial sums of output o, row r of this team at smem[((team * OUTPUTS + o) * ROWS_CAP
    // + r) * TEAM + lane], then halved in place until lane 0 holds the sum.
    barrier();
    const uint team_base = team * OUTPUTS * ROWS_CAP * TEAM;
    [[unroll]] for (uint i = 0; i < OUTPUTS * ROWS_CAP; ++i) smem[team_base + i * TEAM + lane] = acc[i];
    barrier();
    [[unroll]] for (uint half_width = TEAM / 2; half_width > 0; half_width /= 2) {
        if (lane < half_width) {
            [[unroll]] for (uint i = 0; i < OUTPUTS * ROWS_CAP; ++i) {
                const uint at = team_base + i * TEAM + lane;
                smem[at] += smem[at + half_width];
            }
        }
        barrier();
    }
    for (uint i = lane; i < OUTPUTS * ROWS_CAP; i += TEAM) {
        const uint out_index = first_output + i / ROWS_CAP;
        const uint r = i % ROWS_CAP;
        if (r < rows && out_index < pc.out_cols) store_output(r, out_index, smem[team_base + i * TEAM]);
    }
}
