#version 450
// The prefill's keys and values into the cache: for every position of every sequence, the key
// heads of the fused q/k/v row turned by the position's rotary row (when the stack has tables)
// and the value heads as projected, at that position of the cache
// [sequences, kv_heads, capacity, head_dim].
//
// Workgroup (j, s): position j of sequence first_sequence + s, all its key/value heads. The cache
// view starts at that first sequence.

#define WG 64u
layout(local_size_x = 64) in;

layout(std430, binding = 0) readonly buffer Qkv { float qkv[]; };
layout(std430, binding = 1) readonly buffer Cos { float cos_table[]; };
layout(std430, binding = 2) readonly buffer Sin { float sin_table[]; };
layout(std430, binding = 3) writeonly buffer Keys { float keys[]; };
layout(std430, binding = 4) writeonly buffer Values { float values[]; };

layout(push_constant) uniform Push {
    uint qkv_offset;
    uint qkv_stride;
    uint rope_offset;  // the table element of position 0, column 0; rows head_dim apart
    uint cache_offset;
    uint capacity;
    uint positions;  // per sequence
    uint heads;
    uint kv_heads;
    uint head_dim;
    uint rotary;
    uint first_sequence;
} pc;

#include "rotary.glsl"

void main() {
    const uint j = gl_WorkGroupID.x;
    const uint s = gl_WorkGroupID.y;
    const uint d = pc.head_dim;
    const uint row = pc.qkv_offset + ((pc.first_sequence + s) * pc.positions + j) * pc.qkv_stride;
    const uint key_row = row + pc.heads * d;
    const uint value_row = key_row + pc.kv_heads * d;
    const uint half_dim = d / 2u;
    for (uint e = gl_LocalInvocationID.x; e < pc.kv_heads * d; e += WG) {
        const uint group = e / d;
        const uint c = e % d;
        float k = qkv[key_row + e];
        if (pc.rotary != 0u) {
            const bool first = c < half_dim;
            const uint partner = group * d + (first ? c + half_dim : c - half_dim);
            const uint table = pc.rope_offset + j * d + c;
            k = rotated(k, qkv[key_row + partner], cos_table[table], sin_table[table], first);
        }
        const uint at = pc.cache_offset + ((s * pc.kv_heads + group) * pc.capacity + j) * d + c;
        keys[at] = k;
        values[at] = qkv[value_row + e];
    }
}
