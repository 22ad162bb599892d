#version 450
// The operand of a convolution from a time-major activation x [frames, C]: row r, column
// k * C + c holds the Snake of frame r * row_step + k * dilation - pad of channel c, or zero for
// a frame before the first. One tap with pad p is the activation with p zero frames in front (the
// rows of an up-sampling or a down-sampling product, which read them as overlapping rows); seven
// dilated taps are the windows of a dense causal convolution. With `affine`, the Snake is taken
// of x * scale + shift (the sample-rate conditioning). One invocation per element.

#include "snake.glsl"

layout(local_size_x = 128) in;

layout(std430, binding = 0) readonly buffer X { float x[]; };
// alpha [C], 1 / (alpha + 1e-9) [C], then with `affine` scale [C] and shift [C].
layout(std430, binding = 1) readonly buffer Terms { float terms[]; };
layout(std430, binding = 2) writeonly buffer Out { float o[]; };

layout(push_constant) uniform Push {
    uint x_offset;     // element of frame x_first_frame, channel 0, in binding 0
    int x_first_frame;
    uint out_offset;   // element of row first_row, column 0, in binding 2
    uint first_row;    // the rows of this dispatch: first_row .. first_row + rows - 1
    uint rows;
    uint channels;
    uint taps;
    uint dilation;
    uint row_step;
    uint pad;
    uint affine;
    uint groups_x;     // workgroups along x of the dispatch (the rest go along y)
} p;

void main() {
    const uint cols = p.taps * p.channels;
    const uint group = gl_WorkGroupID.y * p.groups_x + gl_WorkGroupID.x;
    const uint index = group * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
    if (index >= p.rows * cols) return;
    const uint r = index / cols;
    const uint col = index - r * cols;
    const uint k = col / p.channels;
    const uint c = col - k * p.channels;
    const int frame = int((p.first_row + r) * p.row_step + k * p.dilation) - int(p.pad);
    float y = 0.0;
    if (frame >= 0) {
        precise float v = x[p.x_offset + uint(frame - p.x_first_frame) * p.channels + c];
        if (p.affine != 0u) v = v * terms[2u * p.channels + c] + terms[3u * p.channels + c];
        y = snake(v, terms[c], terms[p.channels + c]);
    }
    o[p.out_offset + r * cols + col] = y;
}
