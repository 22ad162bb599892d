#version 450
// Scaled dot-product attention over whole sequences whose queries, keys and values are rows of
// the fused q/k/v product: the prefill (each position sees itself and the earlier ones) and the
// short sequences of the patch encoder and the estimator (every token sees every other). Query
// head h reads key/value head h / (heads / kv_heads), never expanded. Rotary rows, when given,
// turn queries and keys as they are read.
//
// Workgroup (i, h, n): query position i of head h in sequence n; row n * positions + i of the
// product and of the output ([rows, heads * head_dim], the heads side by side).

#define WG 64u
#define MAX_HEAD_DIM 256u
layout(local_size_x = 64) in;

layout(std430, binding = 0) readonly buffer Qkv { float qkv[]; };
layout(std430, binding = 1) readonly buffer Cos { float cos_table[]; };
layout(std430, binding = 2) readonly buffer Sin { float sin_table[]; };
layout(std430, binding = 3) writeonly buffer Out { float result_rows[]; };

layout(push_constant) uniform Push {
    uint qkv_offset;
    uint qkv_stride;
    uint out_offset;
    uint out_stride;
    uint rope_offset;  // the table element of position 0, column 0; rows head_dim apart
    uint positions;    // per sequence
    uint heads;
    uint kv_heads;
    uint head_dim;
    float scale;
    uint causal;
    uint rotary;
} pc;

#include "workgroup_reduce.glsl"
#include "rotary.glsl"
#include "minus_infinity.glsl"

shared float query_s[MAX_HEAD_DIM];
uint key_row_base;    // of position 0 of this sequence's key head
uint value_row_base;

// Column c of the key at position j, turned when the stack has rotary tables.
float key_at(uint j, uint c) {
    const uint row = key_row_base + j * pc.qkv_stride;
    if (pc.rotary == 0u) return qkv[row + c];
    const uint half_dim = pc.head_dim / 2u;
    const bool first = c < half_dim;
    const uint partner = first ? c + half_dim : c - half_dim;
    const uint table = pc.rope_offset + j * pc.head_dim + c;
    return rotated(qkv[row + c], qkv[row + partner], cos_table[table], sin_table[table], first);
}

float key_score(uint j) {
    float dot_product = 0.0;
    for (uint c = 0u; c < pc.head_dim; ++c) dot_product += query_s[c] * key_at(j, c);
    return dot_product * pc.scale;
}

float value_at(uint j, uint c) { return qkv[value_row_base + j * pc.qkv_stride + c]; }

#include "attention_softmax.glsl"

void main() {
    const uint i = gl_WorkGroupID.x;
    const uint h = gl_WorkGroupID.y;
    const uint n = gl_WorkGroupID.z;
    const uint tid = gl_LocalInvocationID.x;
    const uint d = pc.head_dim;
    const uint group = h / (pc.heads / pc.kv_heads);
    const uint q_dim = pc.heads * d;
    const uint sequence_row = pc.qkv_offset + n * pc.positions * pc.qkv_stride;
    key_row_base = sequence_row + q_dim + group * d;
    value_row_base = sequence_row + q_dim + pc.kv_heads * d + group * d;

    const uint query_row = sequence_row + i * pc.qkv_stride + h * d;
    for (uint c = tid; c < d; c += WG) {
        float q = qkv[query_row + c];
        if (pc.rotary != 0u) {
            const uint half_dim = d / 2u;
            const bool first = c < half_dim;
            const uint partner = first ? c + half_dim : c - half_dim;
            const uint table = pc.rope_offset + i * d + c;
            q = rotated(q, qkv[query_row + partner], cos_table[table], sin_table[table], first);
        }
        query_s[c] = q;
    }
    barrier();

    float columns[HEAD_COLUMNS];
    attend(pc.causal != 0u ? i + 1u : pc.positions, d, columns);
    const uint out_row = pc.out_offset + (n * pc.positions + i) * pc.out_stride + h * d;
    for (uint k = 0u; k < HEAD_COLUMNS; ++k) {
        const uint c = tid + WG * k;
        if (c < d) result_rows[out_row + c] = columns[k];
    }
}
