#version 450
// The prefill's mixes of rows by the text and audio masks of their positions:
//   out = a * mask_a + b * mask_b   (or out = a * mask_a without b)
// each product rounded to f32 and then summed, as the CPU's tensor expressions round them. The
// masks are [rows, 2] (text, audio); mask_a and mask_b choose a column. Workgroup per row.

#define WG 64u
layout(local_size_x = 64) in;

layout(std430, binding = 0) readonly buffer A { float a[]; };
layout(std430, binding = 1) readonly buffer B { float b[]; };
layout(std430, binding = 2) readonly buffer Masks { float masks[]; };
layout(std430, binding = 3) writeonly buffer Out { float result_rows[]; };

layout(push_constant) uniform Push {
    uint rows;
    uint cols;
    uint a_offset;
    uint a_stride;
    uint b_offset;
    uint b_stride;
    uint out_offset;
    uint out_stride;
    uint masks_offset;
    uint mask_a;
    uint mask_b;
    uint with_b;
} pc;

#include "rows.glsl"

void main() {
    const uint r = workgroup_row();
    if (r >= pc.rows) return;
    const float ma = masks[pc.masks_offset + 2u * r + pc.mask_a];
    const float mb = masks[pc.masks_offset + 2u * r + pc.mask_b];
    const uint a_row = pc.a_offset + r * pc.a_stride;
    const uint b_row = pc.b_offset + r * pc.b_stride;
    const uint out_row = pc.out_offset + r * pc.out_stride;
    for (uint c = gl_LocalInvocationID.x; c < pc.cols; c += WG) {
        precise float first = a[a_row + c] * ma;
        if (pc.with_b != 0u) {
            precise float second = b[b_row + c] * mb;
            precise float mixed = first + second;
            result_rows[out_row + c] = mixed;
        } else {
            result_rows[out_row + c] = first;
        }
    }
}
