#version 450
// One decode step's attention for every sequence: the new position's query and key turned by its
// rotary row, its key and value written into the cache at the position, and the query attending
// over cached positions 0 .. position - 1 and the new one. Query head h reads key/value head
// h / (heads / kv_heads); the first query head of each group writes the group's key and value,
// the others use their own copy of them, so no workgroup reads what another writes.
// Positions lengths[b] .. prompt_length - 1 of sequence b (the padding of a prompt shorter than
// the batch's) are left out.
//
// Workgroup (h, s): query head h of sequence first_sequence + s. The cache view starts at that
// first sequence: [sequences, kv_heads, capacity, head_dim].

#define WG 64u
#define MAX_HEAD_DIM 256u
layout(local_size_x = 64) in;

layout(std430, binding = 0) readonly buffer Qkv { float qkv[]; };
layout(std430, binding = 1) readonly buffer Cos { float cos_table[]; };
layout(std430, binding = 2) readonly buffer Sin { float sin_table[]; };
layout(std430, binding = 3) buffer Keys { float keys[]; };
layout(std430, binding = 4) buffer Values { float values[]; };
layout(std430, binding = 5) writeonly buffer Out { float result_rows[]; };
layout(std430, binding = 6) readonly buffer Lengths { uint lengths[]; };

layout(push_constant) uniform Push {
    uint qkv_offset;
    uint qkv_stride;
    uint out_offset;
    uint out_stride;
    uint rope_offset;  // the table element of the position's row, column 0
    uint cache_offset;
    uint capacity;
    uint position;
    uint prompt_length;
    uint heads;
    uint kv_heads;
    uint head_dim;
    float scale;
    uint rotary;
    uint first_sequence;
    uint lengths_offset;
} pc;

#include "workgroup_reduce.glsl"
#include "rotary.glsl"
#include "minus_infinity.glsl"

shared float query_s[MAX_HEAD_DIM];
shared float key_s[MAX_HEAD_DIM];
shared float value_s[MAX_HEAD_DIM];
uint cache_head_base;  // position 0 of this sequence's key/value head in the cache view
uint real_length;      // of this sequence's prompt

float key_score(uint j) {
    if (j >= real_length && j < pc.prompt_length) return minus_infinity();
    float dot_product = 0.0;
    if (j == pc.position) {
        for (uint c = 0u; c < pc.head_dim; ++c) dot_product += query_s[c] * key_s[c];
    } else {
        const uint row = cache_head_base + j * pc.head_dim;
        for (uint c = 0u; c < pc.head_dim; ++c) dot_product += query_s[c] * keys[row + c];
    }
    return dot_product * pc.scale;
}

float value_at(uint j, uint c) {
    return j == pc.position ? value_s[c] : values[cache_head_base + j * pc.head_dim + c];
}

#include "attention_softmax.glsl"

// Column c of the head row at `row`, turned by the position's rotary row when there are tables.
float turned(uint row, uint c) {
    const float own = qkv[row + c];
    if (pc.rotary == 0u) return own;
    const uint half_dim = pc.head_dim / 2u;
    const bool first = c < half_dim;
    const uint partner = first ? c + half_dim : c - half_dim;
    const uint table = pc.rope_offset + c;
    return rotated(own, qkv[row + partner], cos_table[table], sin_table[table], first);
}

void main() {
    const uint h = gl_WorkGroupID.x;
    const uint s = gl_WorkGroupID.y;
    const uint b = pc.first_sequence + s;
    const uint tid = gl_LocalInvocationID.x;
    const uint d = pc.head_dim;
    const uint n_rep = pc.heads / pc.kv_heads;
    const uint group = h / n_rep;
    const uint q_dim = pc.heads * d;
    const uint row = pc.qkv_offset + b * pc.qkv_stride;
    cache_head_base = pc.cache_offset + (s * pc.kv_heads + group) * pc.capacity * d;
    real_length = lengths[pc.lengths_offset + b];

    const bool writes_cache = h % n_rep == 0u;
    const uint new_entry = cache_head_base + pc.position * d;
    for (uint c = tid; c < d; c += WG) {
        query_s[c] = turned(row + h * d, c);
        const float k = turned(row + q_dim + group * d, c);
        const float v = qkv[row + q_dim + pc.kv_heads * d + group * d + c];
        key_s[c] = k;
        value_s[c] = v;
        if (writes_cache) {
            keys[new_entry + c] = k;
            values[new_entry + c] = v;
        }
    }
    barrier();

    float columns[HEAD_COLUMNS];
    attend(pc.position + 1u, d, columns);
    const uint out_row = pc.out_offset + b * pc.out_stride + h * d;
    for (uint k = 0u; k < HEAD_COLUMNS; ++k) {
        const uint c = tid + WG * k;
        if (c < d) result_rows[out_row + c] = columns[k];
    }
}
