#version 450
// The CFG-Zero* guidance of one estimator pass over the doubled batch, and the Euler step on the
// patch, for each sequence b:
//   st = <c, u> / (|u|^2 + 1e-8)            (c, u: the conditional and unconditional velocities)
//   v  = u * (st * (1 - cfg)) + c * cfg      the guided velocity
//   x  = x - v * step                        (when the state is updated)
// in f32, each product and sum rounded as the CPU's solver rounds them. The velocity rows are
// those of the estimator's output projection, [2B, frames, features] (conditional sequences
// first); v and x are frame-major [B, frames, features]. Workgroup per sequence.

#define WG 64u
layout(local_size_x = 64) in;

layout(std430, binding = 0) readonly buffer Velocity { float velocity[]; };
layout(std430, binding = 1) writeonly buffer Guided { float guided[]; };
layout(std430, binding = 2) buffer State { float state[]; };

layout(push_constant) uniform Push {
    uint batch;
    uint frames;
    uint features;
    uint velocity_offset;
    uint velocity_stride;
    uint guided_offset;
    uint state_offset;
    float gain;   // cfg
    float keep;   // 1 - cfg
    float step;   // the state moves by -v * step
    uint update;  // 1: update the state
} pc;

#include "workgroup_reduce.glsl"

void main() {
    const uint b = gl_WorkGroupID.x;
    const uint tid = gl_LocalInvocationID.x;
    const uint count = pc.frames * pc.features;
    const uint conditional = pc.velocity_offset + b * pc.frames * pc.velocity_stride;
    const uint unconditional = pc.velocity_offset + (pc.batch + b) * pc.frames * pc.velocity_stride;
    float dot_part = 0.0;
    float square_part = 0.0;
    for (uint e = tid; e < count; e += WG) {
        const uint at = (e / pc.features) * pc.velocity_stride + e % pc.features;
        const float c = velocity[conditional + at];
        const float u = velocity[unconditional + at];
        dot_part += c * u;
        square_part += u * u;
    }
    const float dot_product = workgroup_sum(dot_part);
    const float square = workgroup_sum(square_part);
    const float weight = (dot_product / (square + 1e-8)) * pc.keep;

    const uint first = b * count;
    for (uint e = tid; e < count; e += WG) {
        const uint at = (e / pc.features) * pc.velocity_stride + e % pc.features;
        precise float v = velocity[unconditional + at] * weight + velocity[conditional + at] * pc.gain;
        guided[pc.guided_offset + first + e] = v;
        if (pc.update != 0u) {
            precise float moved = state[pc.state_offset + first + e] - v * pc.step;
            state[pc.state_offset + first + e] = moved;
        }
    }
}
