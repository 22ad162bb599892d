#version 450
// The f32 terms the VAE's kernels read, derived once from weights as stored: with `inverse`,
// out = [alpha, 1 / (alpha + 1e-9)] of a Snake's alpha [C] (formed in f32 and clamped to the
// finite range, as the CPU forms it); otherwise out = the values widened (a row of the
// sample-rate conditioning's tables).

#include "weights.glsl"

layout(local_size_x = 128) in;

WEIGHT_BUFFER(0, Source, source);
layout(std430, binding = 1) writeonly buffer Out { float o[]; };

layout(push_constant) uniform Push {
    uint source_offset;
    uint out_offset;
    uint count;
    uint inverse;
} p;

const float LARGEST = 3.402823466e+38;

void main() {
    const uint c = gl_GlobalInvocationID.x;
    if (c >= p.count) return;
    const float a = float(source[p.source_offset + c]);
    o[p.out_offset + c] = a;
    if (p.inverse == 0u) return;
    precise float d = a + 1e-9;
    // The quotient's one correction step makes it the rounded reciprocal (a division alone may
    // be off by a few units in the last place).
    precise float q = 1.0 / d;
    if (!isinf(q)) {
        precise float e = fma(-d, q, 1.0);
        q = fma(e, q, q);
    }
    o[p.out_offset + p.count + c] = clamp(q, -LARGEST, LARGEST);
}
