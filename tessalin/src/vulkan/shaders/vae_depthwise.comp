#version 450
// A causal depthwise convolution (kernel 7, dilation d <= 9) over a time-major activation
// x [frames, C], with the Snakes of a residual unit around it, as the CPU's fused pass computes
// it: out[t, c] = snake2(bias[c] + sum over k = 0..6, in that order, of w[c, k] *
// snake1(x[t - (6 - k) d, c])), where frames before the first are zero after snake1. Either
// Snake may be left out (the decoder's first, plain depthwise convolution).
//
// A workgroup computes 64 frames of 32 channels: it puts snake1 of the 64 + 6d frames they read
// into shared memory once, then each invocation sums 16 frames of one channel.

#include "snake.glsl"
#include "weights.glsl"

layout(local_size_x = 32, local_size_y = 4) in;

const uint TILE_CHANNELS = 32;
const uint TILE_FRAMES = 64;
const uint MAX_HALO = 54;  // 6 * 9
const uint TAPS = 7;

layout(std430, binding = 0) readonly buffer X { float x[]; };
layout(std430, binding = 1) readonly buffer Terms1 { float terms1[]; };  // alpha [C], inverse [C]
WEIGHT_BUFFER(2, Weight, w);                                              // [C, 7] as stored
WEIGHT_BUFFER(3, Bias, b);                                                // [C]
layout(std430, binding = 4) readonly buffer Terms2 { float terms2[]; };
layout(std430, binding = 5) writeonly buffer Out { float o[]; };

layout(push_constant) uniform Push {
    uint x_offset;      // element of frame x_first_frame, channel 0, in binding 0
    uint x_first_frame;
    uint out_offset;    // element of frame first_frame, channel 0, in binding 5
    uint first_frame;   // the frames of this dispatch: first_frame .. first_frame + frames - 1
    uint frames;
    uint channels;      // C, the row width of x and out
    uint first_channel; // the channels of this dispatch: first_channel .. + channel_count - 1
    uint channel_count;
    uint w_offset;      // element of channel first_channel, tap 0, in binding 2
    uint b_offset;      // element of channel 0 in binding 3
    uint dilation;
    uint snake_in;
    uint snake_out;
} p;

shared float window[(TILE_FRAMES + MAX_HALO) * TILE_CHANNELS];

void main() {
    const uint halo = 6u * p.dilation;
    const uint tile_first = p.first_frame + gl_WorkGroupID.y * TILE_FRAMES;  // frame of tile row 0
    const uint tile_end = min(p.first_frame + p.frames, tile_first + TILE_FRAMES);
    const uint lane = gl_LocalInvocationID.x;
    const uint local_c = gl_WorkGroupID.x * TILE_CHANNELS + lane;  // within the dispatch's channels
    const uint c = p.first_channel + local_c;
    const bool live_channel = local_c < p.channel_count;

    // Window row i is frame tile_first - halo + i.
    const uint window_rows = tile_end - tile_first + halo;
    for (uint i = gl_LocalInvocationID.y; i < window_rows; i += gl_WorkGroupSize.y) {
        const int frame = int(tile_first + i) - int(halo);
        float v = 0.0;
        if (frame >= 0 && live_channel) {
            v = x[p.x_offset + (uint(frame) - p.x_first_frame) * p.channels + c];
            if (p.snake_in != 0u) v = snake(v, terms1[c], terms1[p.channels + c]);
        }
        window[i * TILE_CHANNELS + lane] = v;
    }
    barrier();
    if (!live_channel) return;

    float weight[TAPS];
    for (uint k = 0; k < TAPS; ++k) weight[k] = float(w[p.w_offset + local_c * TAPS + k]);
    const float bias = float(b[p.b_offset + c]);
    const float alpha2 = p.snake_out != 0u ? terms2[c] : 0.0;
    const float inverse2 = p.snake_out != 0u ? terms2[p.channels + c] : 0.0;
    for (uint t = tile_first + gl_LocalInvocationID.y; t < tile_end; t += gl_WorkGroupSize.y) {
        // Tap k meets frame t - (6 - k) d, window row (t - tile_first) + k d.
        const uint row = t - tile_first;
        precise float acc = bias;
        for (uint k = 0; k < TAPS; ++k) acc = acc + weight[k] * window[(row + k * p.dilation) * TILE_CHANNELS + lane];
        o[p.out_offset + (t - p.first_frame) * p.channels + c] = p.snake_out != 0u ? snake(acc, alpha2, inverse2) : acc;
    }
}
