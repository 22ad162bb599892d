#version 450
// The f32 terms the VAE's kernels read, derived once from weights as stored: with `inverse`,
// out = [alpha, 1 / (alpha + 1e-9)] of a Snake's alpha [C], formed in f32 and clamped to the
// finite range as the CPU forms it; otherwise out = the values widened (a row of the sample-rate
// conditioning's tables).
//
// A division may be a few units in the last place off (and a fused multiply-add may round
// twice), so the reciprocal is the rounded one by construction: of the floats around the
// quotient, the one whose product with the divisor lies nearest to 1, the products formed
// exactly from halves of the operands with products and sums that each round once.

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

// |m q - 1| for m in [0.5, 1) and q near 1 / m, exact but for a rounding far below the
// distance between neighbouring candidates (Dekker's product of 12-bit halves).
float distance_from_one(float m, float q) {
    precise float product = m * q;
    precise float mc = m * 4097.0;
    precise float mh = mc - (mc - m);
    precise float ml = m - mh;
    precise float qc = q * 4097.0;
    precise float qh = qc - (qc - q);
    precise float ql = q - qh;
    precise float error = ((mh * qh - product) + mh * ql + ml * qh) + ml * ql;
    precise float residual = (product - 1.0) + error;
    return abs(residual);
}

float rounded_reciprocal(float d) {
    if (d == 0.0 || isinf(d) || isnan(d)) return 1.0 / d;
    int exponent;
    const float m = frexp(abs(d), exponent);  // in [0.5, 1)
    const float quotient = 1.0 / m;
    float best = quotient;
    float best_distance = distance_from_one(m, quotient);
    for (int step = -3; step <= 3; ++step) {
        const float candidate = uintBitsToFloat(uint(int(floatBitsToUint(quotient)) + step));
        const float distance = distance_from_one(m, candidate);
        if (distance < best_distance) {
            best = candidate;
            best_distance = distance;
        }
    }
    return (d < 0.0 ? -1.0 : 1.0) * ldexp(best, -exponent);
}

void main() {
    const uint c = gl_GlobalInvocationID.x;
    if (c >= p.count) return;
    const float a = float(source[p.source_offset + c]);
    o[p.out_offset + c] = a;
    if (p.inverse == 0u) return;
    precise float d = a + 1e-9;
    o[p.out_offset + p.count + c] = clamp(rounded_reciprocal(d), -LARGEST, LARGEST);
}
