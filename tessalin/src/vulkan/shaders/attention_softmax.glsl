// The softmax-weighted sum of value rows for one query over its keys 0 .. visible - 1, taken WG
// keys at a time (the running maximum and sum rescaled from one chunk to the next), in one fixed
// order whatever the device. Scores, weights and sums are f32.
//
// The includer defines WG (a power of two), MAX_HEAD_DIM (a multiple of WG), includes
// workgroup_reduce.glsl, and defines before this file:
//   float key_score(uint j)         the scaled score of key j, or minus_infinity() (included
//                                   from minus_infinity.glsl) for a key the query may not see
//   float value_at(uint j, uint c)  column c of value row j
// Every invocation of the workgroup calls attend() together; invocation t gets columns
// t + WG * k (k < HEAD_COLUMNS) of the result. A query that sees no key gets NaN.

const uint HEAD_COLUMNS = MAX_HEAD_DIM / WG;
shared float weights_s[WG];

void attend(uint visible, uint head_dim, out float result[HEAD_COLUMNS]) {
    const uint tid = gl_LocalInvocationID.x;
    const float hidden = minus_infinity();
    float acc[HEAD_COLUMNS];
    for (uint k = 0u; k < HEAD_COLUMNS; ++k) acc[k] = 0.0;
    float largest = hidden;
    float total = 0.0;
    for (uint base = 0u; base < visible; base += WG) {
        const uint j = base + tid;
        const float score = j < visible ? key_score(j) : hidden;
        const float chunk_largest = workgroup_max(score);
        const float next_largest = max(largest, chunk_largest);
        const float weight = score == hidden ? 0.0 : exp(score - next_largest);
        weights_s[tid] = weight;
        const float chunk_total = workgroup_sum(weight);  // its barriers publish weights_s
        const float rescale = largest == hidden ? 0.0 : exp(largest - next_largest);
        total = total * rescale + chunk_total;
        const uint keys = min(WG, visible - base);
        for (uint k = 0u; k < HEAD_COLUMNS; ++k) {
            const uint c = tid + WG * k;
            if (c >= head_dim) break;
            float sum = 0.0;
            for (uint i = 0u; i < keys; ++i) {
                const float w = weights_s[i];
                if (w != 0.0) sum += w * value_at(base + i, c);
            }
            acc[k] = acc[k] * rescale + sum;
        }
        largest = next_largest;
        barrier();  // weights_s is rewritten by the next chunk
    }
    for (uint k = 0u; k < HEAD_COLUMNS; ++k) result[k] = acc[k] / total;
}
