#version 450
// The RMS norm of rows where no product can take it in as its input:
//   y = x * (1 / sqrt(mean(x^2) + eps)) * gain
// the mean of squares in f32, the square root, then the reciprocal, as the CPU's norm computes
// it. Workgroup per row (workgroup_row()).

#define WG 64u
layout(local_size_x = 64) in;

#include "weight_type.glsl"

layout(std430, binding = 0) readonly buffer X { float x[]; };
layout(std430, binding = 1) readonly buffer Gain { WEIGHT_TYPE gain[]; };
layout(std430, binding = 2) writeonly buffer Y { float y[]; };

layout(push_constant) uniform Push {
    uint rows;
    uint cols;
    float eps;
    uint gain_offset;
    uint x_offset;
    uint x_stride;
    uint x_group_rows;
    uint x_group_stride;
    uint y_offset;
    uint y_stride;
    uint y_group_rows;
    uint y_group_stride;
} pc;

#include "rows.glsl"
#include "workgroup_reduce.glsl"

void main() {
    const uint r = workgroup_row();
    if (r >= pc.rows) return;
    const uint in_row = row_start(pc.x_offset, pc.x_stride, pc.x_group_rows, pc.x_group_stride, r);
    const uint out_row = row_start(pc.y_offset, pc.y_stride, pc.y_group_rows, pc.y_group_stride, r);
    float squares = 0.0;
    for (uint c = gl_LocalInvocationID.x; c < pc.cols; c += WG) {
        const float v = x[in_row + c];
        squares += v * v;
    }
    const float mean_square = workgroup_sum(squares) / float(pc.cols);
    const float inverse = 1.0 / sqrt(mean_square + pc.eps);
    for (uint c = gl_LocalInvocationID.x; c < pc.cols; c += WG) {
        precise float normed = (x[in_row + c] * inverse) * float(gain[pc.gain_offset + c]);
        y[out_row + c] = normed;
    }
}
