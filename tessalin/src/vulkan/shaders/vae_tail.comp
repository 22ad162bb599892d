#version 450
// The decoder's tail: the Snake of a time-major activation x [frames, C], the causal
// convolution to one channel (kernel 7) and tanh, one sample per frame:
//   out[t] = tanh(bias + sum over k = 0..6 of (sum over c of w[c, k] * snake(x[t - 6 + k, c])))
// with frames before the first zero after the Snake, each sum over c in channel order.
//
// An invocation computes one frame, a workgroup 128 frames; the Snake of the 134 frames they read
// goes through shared memory 16 channels at a time.

#include "snake.glsl"
#include "weights.glsl"

layout(local_size_x = 128) in;

const uint TILE_FRAMES = 128;
const uint CHUNK = 16;
const uint STRIDE = CHUNK + 1;  // a row of the window, padded so that the frames' reads spread over the banks
const uint TAPS = 7;
const uint HALO = TAPS - 1;

layout(std430, binding = 0) readonly buffer X { float x[]; };
layout(std430, binding = 1) readonly buffer Terms { float terms[]; };  // alpha [C], inverse [C]
WEIGHT_BUFFER(2, Weight, w);                                            // [1, C, 7] as stored
WEIGHT_BUFFER(3, Bias, b);                                              // [1]
layout(std430, binding = 4) writeonly buffer Out { float o[]; };

layout(push_constant) uniform Push {
    uint x_offset;     // element of frame x_first_frame, channel 0, in binding 0
    uint x_first_frame;
    uint out_offset;   // element of frame first_frame in binding 4
    uint first_frame;  // the frames of this dispatch: first_frame .. first_frame + frames - 1
    uint frames;
    uint channels;
    uint w_offset;
    uint b_offset;
    uint groups_x;
} p;

shared float window[(TILE_FRAMES + HALO) * STRIDE];

void main() {
    const uint group = gl_WorkGroupID.y * p.groups_x + gl_WorkGroupID.x;
    const uint tile_first = p.first_frame + group * TILE_FRAMES;
    if (tile_first >= p.first_frame + p.frames) return;  // the whole workgroup alike
    const uint tile_end = min(p.first_frame + p.frames, tile_first + TILE_FRAMES);
    const uint window_rows = tile_end - tile_first + HALO;
    const uint row = gl_LocalInvocationID.x;  // this invocation's frame: tile_first + row
    const bool live = tile_first + row < tile_end;

    float per_tap[TAPS];
    for (uint k = 0; k < TAPS; ++k) per_tap[k] = 0.0;
    for (uint c0 = 0; c0 < p.channels; c0 += CHUNK) {
        const uint width = min(CHUNK, p.channels - c0);
        for (uint i = gl_LocalInvocationID.x; i < window_rows * CHUNK; i += gl_WorkGroupSize.x) {
            const uint r = i / CHUNK;
            const uint cl = i - r * CHUNK;
            const int frame = int(tile_first + r) - int(HALO);
            float v = 0.0;
            if (frame >= 0 && cl < width) {
                const uint c = c0 + cl;
                v = snake(x[p.x_offset + (uint(frame) - p.x_first_frame) * p.channels + c], terms[c],
                          terms[p.channels + c]);
            }
            window[r * STRIDE + cl] = v;
        }
        barrier();
        if (live) {
            for (uint k = 0; k < TAPS; ++k) {
                precise float acc = per_tap[k];
                for (uint cl = 0; cl < width; ++cl)
                    acc = acc + float(w[p.w_offset + (c0 + cl) * TAPS + k]) * window[(row + k) * STRIDE + cl];
                per_tap[k] = acc;
            }
        }
        barrier();
    }
    if (!live) return;
    precise float total = float(b[p.b_offset]);
    for (uint k = 0; k < TAPS; ++k) total = total + per_tap[k];
    o[p.out_offset + (tile_first + row - p.first_frame)] = tanh(total);
}
