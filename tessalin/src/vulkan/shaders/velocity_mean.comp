#version 450
// The solver's diagnostic figure of a guided velocity: the mean of |v| (or of |v - v_prev|, with
// a previous velocity) over all its elements. One workgroup.

#define WG 64u
layout(local_size_x = 64) in;

layout(std430, binding = 0) readonly buffer V { float v[]; };
layout(std430, binding = 1) readonly buffer Previous { float previous[]; };
layout(std430, binding = 2) writeonly buffer Mean { float mean[]; };

layout(push_constant) uniform Push {
    uint count;
    uint v_offset;
    uint previous_offset;
    uint mean_offset;
    uint with_previous;
} pc;

#include "workgroup_reduce.glsl"

void main() {
    float magnitude = 0.0;
    for (uint e = gl_LocalInvocationID.x; e < pc.count; e += WG) {
        float value = v[pc.v_offset + e];
        if (pc.with_previous != 0u) value -= previous[pc.previous_offset + e];
        magnitude += abs(value);
    }
    const float total = workgroup_sum(magnitude);
    if (gl_LocalInvocationID.x == 0u) mean[pc.mean_offset] = total / float(pc.count);
}
