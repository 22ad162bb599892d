#version 450
// The noise block's injection into a time-major activation x [frames, C]:
// x[t, c] += noise[t] * h[t, c], h the block's point-wise product of x, the noise shared by the
// channels of a frame. One invocation per element.

layout(local_size_x = 128) in;

layout(std430, binding = 0) buffer X { float x[]; };
layout(std430, binding = 1) readonly buffer Noise { float noise[]; };
layout(std430, binding = 2) readonly buffer H { float h[]; };

layout(push_constant) uniform Push {
    uint x_offset;      // element of this dispatch's first frame in binding 0
    uint noise_offset;  // its noise value in binding 1
    uint h_offset;      // its element in binding 2
    uint frames;
    uint channels;
    uint groups_x;
} p;

void main() {
    const uint group = gl_WorkGroupID.y * p.groups_x + gl_WorkGroupID.x;
    const uint index = group * gl_WorkGroupSize.x + gl_LocalInvocationID.x;
    if (index >= p.frames * p.channels) return;
    const uint t = index / p.channels;
    precise float y = x[p.x_offset + index] + h[p.h_offset + index] * noise[p.noise_offset + t];
    x[p.x_offset + index] = y;
}
