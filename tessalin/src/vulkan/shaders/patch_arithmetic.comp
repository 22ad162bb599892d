#version 450
// The solver's element-wise arithmetic on patches of `count` packed f32 values, with s a scalar:
//   mode 0: out = a - b * s        (a step of the state, or the midpoint state)
//   mode 1: out = a + (a - b) * s  (the Adams-Bashforth extrapolation of a velocity)
// rounded after each operation as the CPU's tensor arithmetic rounds. In place (a is out), the
// values of a are read from out.

layout(local_size_x = 64) in;

layout(std430, binding = 0) readonly buffer A { float a[]; };
layout(std430, binding = 1) readonly buffer B { float b[]; };
layout(std430, binding = 2) buffer Out { float result[]; };

layout(push_constant) uniform Push {
    uint count;
    uint a_offset;
    uint b_offset;
    uint out_offset;
    float s;
    uint mode;
    uint in_place;
} pc;

#include "rows.glsl"

void main() {
    const uint e = workgroup_row() * 64u + gl_LocalInvocationID.x;
    if (e >= pc.count) return;
    const float x = pc.in_place != 0u ? result[pc.out_offset + e] : a[pc.a_offset + e];
    const float y = b[pc.b_offset + e];
    precise float value;
    if (pc.mode == 0u) {
        value = x - y * pc.s;
    } else {
        value = x + (x - y) * pc.s;
    }
    result[pc.out_offset + e] = value;
}
