#version 450
// The sum of each row of a [rows, cols] matrix, one workgroup per row: each invocation sums the
// columns c = lane, lane + W, ... in order, then the workgroup adds the partial sums in a fixed
// tree. The order depends on the workgroup size alone, never on how the device runs the groups.

layout(local_size_x_id = 0) in;
layout(constant_id = 0) const uint WORKGROUP = 64;

layout(std430, binding = 0) readonly buffer M { float m[]; };
layout(std430, binding = 1) writeonly buffer S { float sums[]; };

layout(push_constant) uniform Push {
    uint rows;
    uint cols;
} p;

shared float partial[WORKGROUP];

void main() {
    const uint row = gl_WorkGroupID.x;
    const uint lane = gl_LocalInvocationID.x;
    float sum = 0.0;
    for (uint c = lane; c < p.cols; c += WORKGROUP) sum += m[row * p.cols + c];
    partial[lane] = sum;
    barrier();
    for (uint half_width = WORKGROUP / 2; half_width > 0; half_width /= 2) {
        if (lane < half_width) partial[lane] += partial[lane + half_width];
        barrier();
    }
    if (lane == 0 && row < p.rows) sums[row] = partial[0];
}
