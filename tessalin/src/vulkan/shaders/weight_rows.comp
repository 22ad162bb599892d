#version 450
// Rows of a weight table into activation rows, times a scale: the token embedding lookup (the
// rows named by the token ids, scaled) and a learned token put before each of several sequences.
// The entries pairs[2e] (output row) and pairs[2e + 1] (row of the table part bound) are host
// data. Workgroup per entry (workgroup_row()).

#define WG 64u
layout(local_size_x = 64) in;

#include "weight_type.glsl"

layout(std430, binding = 0) readonly buffer Table { WEIGHT_TYPE table[]; };
layout(std430, binding = 1) readonly buffer Pairs { uint pairs[]; };
layout(std430, binding = 2) writeonly buffer Y { float y[]; };

layout(push_constant) uniform Push {
    uint entries;
    uint cols;
    float scale;
    uint table_offset;
    uint pairs_offset;
    uint y_offset;
    uint y_stride;
    uint y_group_rows;
    uint y_group_stride;
} pc;

#include "rows.glsl"

void main() {
    const uint e = workgroup_row();
    if (e >= pc.entries) return;
    const uint out_row = row_start(pc.y_offset, pc.y_stride, pc.y_group_rows, pc.y_group_stride,
                                   pairs[pc.pairs_offset + 2u * e]);
    const uint table_row = pc.table_offset + pairs[pc.pairs_offset + 2u * e + 1u] * pc.cols;
    for (uint c = gl_LocalInvocationID.x; c < pc.cols; c += WG) y[out_row + c] = float(table[table_row + c]) * pc.scale;
}
