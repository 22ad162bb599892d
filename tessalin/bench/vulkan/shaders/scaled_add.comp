#version 450
// y[i] += alpha * x[i] for i < count. With count 1 and one workgroup, the smallest dispatch that
// reads and writes memory: a chain of them, each on the same value, is a chain of dependent
// dispatches with a barrier between each two.

layout(local_size_x = 64) in;

layout(std430, binding = 0) readonly buffer X { float x[]; };
layout(std430, binding = 1) buffer Y { float y[]; };

layout(push_constant) uniform Push {
    uint count;
    float alpha;
} p;

void main() {
    const uint i = gl_GlobalInvocationID.x;
    if (i < p.count) y[i] += p.alpha * x[i];
}
