#version 450
// y[i] += alpha * x[i] for i < count: each dispatch of a chain reads what the one before wrote.

layout(local_size_x_id = 0) in;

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
