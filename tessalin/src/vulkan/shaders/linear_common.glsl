// What the two kernels of the linear product share: their bindings and push constants, the
// layout of activation rows, the weight loads, the input transforms (an RMS norm of each row,
// SiLU(gate) * up) and the epilogue (bias, activation, residual add).
//
// The includer enables GL_EXT_control_flow_attributes and declares, before including this file:
//   shared float smem[];          room for NORM_PARTIALS floats per staged row at least
//   shared float inv_rms[];       one value per staged row
// and defines WEIGHT_F16 or not (f32 weights), WEIGHT_VEC or not (loads of whole vectors: the
// inner size is a multiple of WEIGHT_VEC_LEN).

// The product's options, in push constant `options`: bits 0-1 the input transform (0 none, 1 RMS
// norm, 2 SiLU(gate) * up), bits 2-3 the activation (0 none, 1 SiLU, 2 the scalar quantizer's
// levels), bit 4 a bias, bits 5-6 the residual (0 none, 1 a buffer of its own, 2 y itself), bit 7
// the bias in halves, bit 8 the gain in halves. They steer the staging and the epilogue, never the
// inner loops, so one pipeline serves every product of a shape.
const uint TRANSFORM_RMS_NORM = 1;
const uint TRANSFORM_SILU_GATE = 2;
const uint ACTIVATION_SILU = 1;
const uint ACTIVATION_QUANTIZE = 2;
const uint RESIDUAL_SEPARATE = 1;
const uint RESIDUAL_IN_PLACE = 2;

// Every element offset is counted from the start of its binding, rows as rows.glsl lays them out.
// Offsets may wrap below zero for rows before row_first: only their sum with the row terms is an
// element.
layout(push_constant) uniform Push {
    uint rows;       // rows of this dispatch
    uint row_first;  // their first, in the numbering of the layouts
    uint in_cols;    // inputs of the product (the weight's columns)
    uint out_cols;   // outputs of this dispatch's weight part
    uint out_first;  // the part's first output: its column in y and the residual, its bias index
    uint x_offset;
    uint x_stride;
    uint x_group_rows;
    uint x_group_stride;
    uint y_offset;
    uint y_stride;
    uint y_group_rows;
    uint y_group_stride;
    uint r_offset;
    uint r_stride;
    uint r_group_rows;
    uint r_group_stride;
    float norm_eps;
    float activation_scale;
    float residual_scale;
    uint options;
} pc;

uint transform() { return pc.options & 3u; }
uint activation() { return (pc.options >> 2) & 3u; }
bool has_bias() { return (pc.options & 16u) != 0; }
uint residual_kind() { return (pc.options >> 5) & 3u; }
bool bias_halves() { return (pc.options & 128u) != 0; }
bool gain_halves() { return (pc.options & 256u) != 0; }

layout(std430, set = 0, binding = 0) readonly buffer InputRows { float x[]; };
#ifdef WEIGHT_VEC
layout(std430, set = 0, binding = 1) readonly buffer Weights { uvec4 w[]; };
#else
layout(std430, set = 0, binding = 1) readonly buffer Weights { uint w[]; };
#endif
layout(std430, set = 0, binding = 2) buffer OutputRows { float y[]; };
layout(std430, set = 0, binding = 3) readonly buffer ResidualRows { float residual[]; };
layout(std430, set = 0, binding = 4) readonly buffer Bias { uint bias_words[]; };
layout(std430, set = 0, binding = 5) readonly buffer Gain { uint gain_words[]; };

#include "rows.glsl"

#ifdef WEIGHT_F16
#define WEIGHT_VEC_LEN 8u
#else
#define WEIGHT_VEC_LEN 4u
#endif

uint x_row(uint r) { return row_start(pc.x_offset, pc.x_stride, pc.x_group_rows, pc.x_group_stride, pc.row_first + r); }
uint y_row(uint r) { return row_start(pc.y_offset, pc.y_stride, pc.y_group_rows, pc.y_group_stride, pc.row_first + r); }
uint r_row(uint r) { return row_start(pc.r_offset, pc.r_stride, pc.r_group_rows, pc.r_group_stride, pc.row_first + r); }

// Element i of a weight vector of halves or of f32 values.
float vector_element(bool halves, uint word, uint i) {
    return halves ? unpackHalf2x16(word)[i & 1u] : uintBitsToFloat(word);
}
float bias_at(uint i) { return vector_element(bias_halves(), bias_words[bias_halves() ? i >> 1 : i], i); }
float gain_at(uint i) { return vector_element(gain_halves(), gain_words[gain_halves() ? i >> 1 : i], i); }

#ifdef WEIGHT_VEC
// The WEIGHT_VEC_LEN weights of chunk `chunk` (counted in whole vectors from the part's start).
void weight_chunk(uint chunk, out vec4 lo, out vec4 hi) {
    const uvec4 v = w[chunk];
#ifdef WEIGHT_F16
    lo = vec4(unpackHalf2x16(v.x), unpackHalf2x16(v.y));
    hi = vec4(unpackHalf2x16(v.z), unpackHalf2x16(v.w));
#else
    lo = uintBitsToFloat(v);
    hi = vec4(0.0);
#endif
}
#else
// The weight at element `i` of the part (row-major).
float weight_at(uint i) {
#ifdef WEIGHT_F16
    return unpackHalf2x16(w[i >> 1])[i & 1u];
#else
    return uintBitsToFloat(w[i]);
#endif
}
#endif

// silu(v) = v * sigmoid(v), as the CPU's loops compute it.
float silu(float v) { return v * (1.0 / (1.0 + exp(-v))); }

// The product's input at column `col` of staged row `r` (its layout row starts at `start`), with
// the transform applied. RMS norm: (x * (1 / sqrt(mean(x^2) + eps))) * gain, the inverse from the
// prologue; SiLU gate: the row holds in_cols gate values, then in_cols up values.
float input_at(uint start, uint r, uint col) {
    const uint t = transform();
    if (t == TRANSFORM_RMS_NORM) return (x[start + col] * inv_rms[r]) * gain_at(col);
    if (t == TRANSFORM_SILU_GATE) return silu(x[start + col]) * x[start + pc.in_cols + col];
    return x[start + col];
}

// The RMS norm's partial sums: partial p of a row sums the squares of its columns p, p + 32, ...
// in order; a fixed tree adds the 32 partials. The same order whatever the kernel and workgroup.
const uint NORM_PARTIALS = 32;

// inv_rms[r] = 1 / sqrt(mean of squares + eps) of staged rows r < count, dispatch rows
// first + r. Called by every invocation of the workgroup; uses smem[0, count * NORM_PARTIALS).
void rms_prologue(uint first, uint count, uint invocation, uint invocations) {
    const uint pairs = count * NORM_PARTIALS;
    for (uint pair = invocation; pair < pairs; pair += invocations) {
        const uint start = x_row(first + pair / NORM_PARTIALS);
        float sum = 0.0;
        for (uint col = pair % NORM_PARTIALS; col < pc.in_cols; col += NORM_PARTIALS) {
            const float v = x[start + col];
            sum += v * v;
        }
        smem[pair] = sum;
    }
    barrier();
    [[unroll]] for (uint half_width = NORM_PARTIALS / 2; half_width > 0; half_width /= 2) {
        for (uint pair = invocation; pair < pairs; pair += invocations)
            if (pair % NORM_PARTIALS < half_width) smem[pair] += smem[pair + half_width];
        barrier();
    }
    for (uint r = invocation; r < count; r += invocations)
        inv_rms[r] = 1.0 / sqrt(smem[r * NORM_PARTIALS] / float(pc.in_cols) + pc.norm_eps);
    barrier();
}

// Writes output `out_index` (of the part) of dispatch row `r` from its sum: the bias, the
// activation, then residual + v * residual_scale.
void store_output(uint r, uint out_index, float sum) {
    float v = sum;
    if (has_bias()) v += bias_at(pc.out_first + out_index);
    const uint a = activation();
    if (a == ACTIVATION_SILU) v = silu(v);
    if (a == ACTIVATION_QUANTIZE) {
        // tanh of |v| >= 10 is +-1 in f32; the clamp keeps a tanh made of exponentials finite.
        v = roundEven(tanh(clamp(v, -10.0, 10.0)) * pc.activation_scale) / pc.activation_scale;
    }
    const uint at = y_row(r) + pc.out_first + out_index;
    const uint kind = residual_kind();
    if (kind == RESIDUAL_SEPARATE || kind == RESIDUAL_IN_PLACE) {
        const float base = kind == RESIDUAL_IN_PLACE ? y[at] : residual[r_row(r) + pc.out_first + out_index];
        precise float scaled = v * pc.residual_scale;
        precise float total = base + scaled;
        v = total;
    }
    y[at] = v;
}
