/*
 * Records the decoder tail in chunks of frames, each producing one output sample per frame. Each
 * chunk binds its own frames plus up to six frames before them, because the kernel-7 causal
 * convolution reaches back six frames. It also binds the Snake terms, the convolution weight, the
 * bias and the chunk's output samples. The weight bytes are counted once for all chunks.
 */
#include "vulkan/kernels/snake_tail.hpp"

#include <algorithm>

#include "vulkan/kernels/binding_window.hpp"
#include "vulkan/kernels/launch.hpp"
#include "vulkan/shaders/shader_registry.hpp"

namespace tessalin::vulkan {

namespace {

// The halo is the kernel size minus one: output frame t reads frames t - 6 through t.
constexpr std::uint64_t kTailHalo = 6;
constexpr std::uint64_t kTailTileFrames = 128;

struct TailPush {
    std::uint32_t x_offset;
    // x_first_frame is the absolute frame at the input window's start, which lets the shader treat
    // frames before 0 as zero.
    std::uint32_t x_first_frame;
    std::uint32_t out_offset;
    std::uint32_t first_frame;
    std::uint32_t frames;
    std::uint32_t channels;
    std::uint32_t w_offset;
    std::uint32_t b_offset;
    std::uint32_t groups_x;
};

}  // namespace

void record_snake_tail(CommandStream& stream, const Activations& x, const SnakeTerms& terms,
                       const WeightMatrix& weight, const WeightVector& bias, const Activations& out) {
    if (x.rows == 0) return;
    const Pipeline* pipeline = launch_pipeline(
        stream, by_weight_type(weight.type, shaders::vae_tail_f16, shaders::vae_tail_f32), 5, sizeof(TailPush));
    if (pipeline == nullptr) return;
    const DeviceLimits& limits = stream.device().limits();
    const std::uint64_t channels = x.cols;
    // Frames per chunk are bounded by the C-wide input rows and by elements_per_binding, which
    // out's one value per frame must also fit.
    const std::uint64_t fit = std::min(rows_per_binding(limits, channels, channels), elements_per_binding(limits));
    // Leaving room for the halo means chunk plus halo fits the binding. With fit <= 6, chunks fall
    // back to one frame.
    const std::uint64_t step = fit > kTailHalo ? fit - kTailHalo : 1;
    // The weight matrix and one bias value are counted once for the whole loop.
    stream.count_weight_bytes(weight.bytes() + element_bytes(bias.type));
    for (std::uint64_t first = 0; first < x.rows; first += step) {
        const std::uint64_t frames = std::min<std::uint64_t>(step, x.rows - first);
        // The halo is clipped at frame 0: a chunk at frame 0 reads from 0, while one at frame 100
        // reads from 94.
        const std::uint64_t read_first = first > kTailHalo ? first - kTailHalo : 0;
        const Window in = element_window(stream.device(), x.buffer, x.offset + read_first * channels,
                                         (first + frames - read_first) * channels);
        const Window to = element_window(stream.device(), out.buffer, out.offset + first, frames);
        const Groups groups = row_groups(groups_for(frames, kTailTileFrames));
        // Only the first weight part is bound: the weight is a single row [1, 7C], so it sits in
        // one part. w_offset and b_offset are 0 because each view starts at its first value.
        stream.dispatch(*pipeline,
                        {Binding{in.view, Access::Read}, Binding{terms.view, Access::Read},
                         Binding{weight.parts.front().view, Access::Read}, Binding{bias.view, Access::Read},
                         Binding{to.view, Access::Write}},
                        TailPush{in.element_offset, static_cast<std::uint32_t>(read_first), to.element_offset,
                                 static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(frames),
                                 static_cast<std::uint32_t>(channels), 0, 0, groups.x},
                        groups);
    }
}

}  // namespace tessalin::vulkan
