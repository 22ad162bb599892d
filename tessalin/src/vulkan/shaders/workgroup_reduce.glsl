// Sums and maxima over the WG invocations of a workgroup, as a tree in shared memory: the same
// order whatever the device or its subgroups. Every invocation calls them together and gets the
// result. The includer defines WG, a power of two.

shared float reduce_s[WG];

float workgroup_sum(float v) {
    const uint tid = gl_LocalInvocationID.x;
    reduce_s[tid] = v;
    barrier();
    for (uint stride = WG / 2u; stride > 0u; stride >>= 1u) {
        if (tid < stride) reduce_s[tid] = reduce_s[tid] + reduce_s[tid + stride];
        barrier();
    }
    const float total = reduce_s[0];
    barrier();
    return total;
}

float workgroup_max(float v) {
    const uint tid = gl_LocalInvocationID.x;
    reduce_s[tid] = v;
    barrier();
    for (uint stride = WG / 2u; stride > 0u; stride >>= 1u) {
        if (tid < stride) reduce_s[tid] = max(reduce_s[tid], reduce_s[tid + stride]);
        barrier();
    }
    const float largest = reduce_s[0];
    barrier();
    return largest;
}
