#version 450
// Rearranges a weight once, on the device, into the layout a product reads (same element type):
// rows first_row .. first_row + rows - 1 of the destination matrix [*, cols] take, at row o and
// column i, the source element
//   base + (o / row_split) * row_hi + (o % row_split) * row_lo + (i / col_split) * col_hi
//        + (i % col_split) * col_lo
// (a transposed convolution's taps as phases of output rows, a convolution's taps outermost in a
// row, a bias repeated per phase). Only the elements whose source lies in the bound source part
// (elements source_first .. source_first + source_count - 1) are written, so a destination whose
// sources span several parts is written by one dispatch per part.

#include "weights.glsl"

layout(local_size_x = 128) in;

WEIGHT_BUFFER(0, Source, source);
layout(std430, binding = 1) writeonly buffer Destination { WEIGHT_TYPE destination[]; };

layout(push_constant) uniform Push {
    uint source_offset;  // element source_first in binding 0
    uint source_first;
    uint source_count;
    uint destination_offset;  // element of row first_row, column 0, in binding 1
    uint first_row;
    uint rows;
    uint cols;
    int base;
    uint row_split;
    int row_hi;
    int row_lo;
    uint col_split;
    int col_hi;
    int col_lo;
    uint groups_x;
} p;

void main() {
    const uint group = gl_WorkGroupID.y * p.groups_x + gl_WorkGroupID.x;
    const uint index = group * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
    if (index >= p.rows * p.cols) return;
    const uint r = index / p.cols;
    const uint i = index - r * p.cols;
    const uint o = p.first_row + r;
    const int from = p.base + int(o / p.row_split) * p.row_hi + int(o % p.row_split) * p.row_lo +
                     int(i / p.col_split) * p.col_hi + int(i % p.col_split) * p.col_lo;
    const int local = from - int(p.source_first);
    if (local < 0 || local >= int(p.source_count)) return;
    destination[p.destination_offset + index] = source[p.source_offset + uint(local)];
}
