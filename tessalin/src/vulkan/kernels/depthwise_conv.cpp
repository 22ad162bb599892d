/*
 * Records the fused Snake, depthwise convolution and Snake as dispatches over chunks of frames.
 * Each chunk reads its own frames plus the causal halo before them and writes only its own frames,
 * so activations larger than one binding are covered piece by piece. Within a chunk there is one
 * dispatch per stored part of the weight, each over a run of channels.
 */
#include "vulkan/kernels/depthwise_conv.hpp"

#include <algorithm>

#include "vulkan/kernels/binding_window.hpp"
#include "vulkan/kernels/launch.hpp"
#include "vulkan/shaders/shader_registry.hpp"

namespace tessalin::vulkan {

namespace {

// Each group covers 32 channels by 64 frames. 65535 groups in one dimension is the least any
// Vulkan device allows.
constexpr std::uint32_t kDepthwiseTaps = 7;
constexpr std::uint64_t kDepthwiseTileChannels = 32;
constexpr std::uint64_t kDepthwiseTileFrames = 64;
constexpr std::uint64_t kDepthwiseMaxGroups = 65535;

struct DepthwisePush {
    std::uint32_t x_offset;
    std::uint32_t x_first_frame;
    std::uint32_t out_offset;
    std::uint32_t first_frame;
    std::uint32_t frames;
    std::uint32_t channels;
    std::uint32_t first_channel;
    std::uint32_t channel_count;
    std::uint32_t w_offset;
    std::uint32_t b_offset;
    std::uint32_t dilation;
    std::uint32_t snake_in;
    std::uint32_t snake_out;
};

}  // namespace

void record_depthwise_conv(CommandStream& stream, const Activations& x, const SnakeTerms* before,
                           const DepthwiseConv& conv, const SnakeTerms* after, const Activations& out) {
    if (x.rows == 0) return;
    const WeightMatrix& weight = *conv.weight;
    const Pipeline* pipeline =
        launch_pipeline(stream, by_weight_type(weight.type, shaders::vae_depthwise_f16, shaders::vae_depthwise_f32), 6,
                        sizeof(DepthwisePush));
    if (pipeline == nullptr) return;
    const DeviceLimits& limits = stream.device().limits();
    const std::uint64_t channels = x.cols;
    // How far back the kernel reads before a frame: 6 taps times the dilation, e.g. 54 frames at
    // dilation 9.
    const std::uint64_t halo = std::uint64_t{kDepthwiseTaps - 1} * conv.dilation;
    // Frames per dispatch: the frames they read (with the halo in front) and write each fit one
    // binding, in whole tiles, and their tiles fit one dimension of the dispatch.
    const std::uint64_t fit = rows_per_binding(limits, channels, channels);
    // Output frames per chunk once the halo is taken off, at least 1. E.g. if 10000 rows fit and
    // the halo is 54, step is 9946, rounded down to 9920 (155 tiles). The cap is 65535 * 64
    // frames.
    std::uint64_t step = fit > halo ? fit - halo : 1;
    if (step > kDepthwiseTileFrames) step -= step % kDepthwiseTileFrames;
    step = std::min(step, kDepthwiseMaxGroups * kDepthwiseTileFrames);
    // A vector's terms stand in for a Snake left out (the kernel never reads them).
    const BufferView unused = conv.bias.view;
    const BufferView first_terms = before ? before->view : unused;
    const BufferView second_terms = after ? after->view : unused;
    // Counted once per call, although every chunk reads the weight again.
    stream.count_weight_bytes(weight.bytes() + std::uint64_t{conv.bias.size} * element_bytes(conv.bias.type));
    for (std::uint64_t first = 0; first < x.rows; first += step) {
        const std::uint64_t frames = std::min<std::uint64_t>(step, x.rows - first);
        // The input window starts a halo back, clamped at frame 0. x_first_frame gives the kernel
        // the frame the window starts at.
        const std::uint64_t read_first = first > halo ? first - halo : 0;
        const Window in = element_window(stream.device(), x.buffer, x.offset + read_first * channels,
                                         (first + frames - read_first) * channels);
        const Window to = element_window(stream.device(), out.buffer, out.offset + first * channels, frames * channels);
        // w_offset and b_offset are 0 because each part and the bias are bound from their views'
        // start. part.first_row and part.rows select that part's channels.
        for (const WeightPart& part : weight.parts) {
            const Groups groups{static_cast<std::uint32_t>(groups_for(part.rows, kDepthwiseTileChannels)),
                                static_cast<std::uint32_t>(groups_for(frames, kDepthwiseTileFrames)), 1};
            stream.dispatch(*pipeline,
                            {Binding{in.view, Access::Read}, Binding{first_terms, Access::Read},
                             Binding{part.view, Access::Read}, Binding{conv.bias.view, Access::Read},
                             Binding{second_terms, Access::Read}, Binding{to.view, Access::Write}},
                            DepthwisePush{in.element_offset, static_cast<std::uint32_t>(read_first), to.element_offset,
                                 static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(frames),
                                 static_cast<std::uint32_t>(channels), part.first_row, part.rows, 0, 0, conv.dilation,
                                 before ? 1u : 0u, after ? 1u : 0u},
                            groups);
        }
    }
}

}  // namespace tessalin::vulkan
