/*
 * Records x += noise * h over the frames in chunks, so x, noise and h can each be larger than one
 * binding. Each chunk binds x read-write, the chunk's per-frame noise values and the matching h
 * rows through their own aligned windows. It then pushes each window's element offset with the
 * chunk's frame and channel counts, and the shader adds into x in place.
 */
#include "vulkan/kernels/noise_injection.hpp"

#include <algorithm>

#include "vulkan/kernels/binding_window.hpp"
#include "vulkan/kernels/launch.hpp"
#include "vulkan/shaders/shader_registry.hpp"

namespace tessalin::vulkan {

namespace {

constexpr std::uint64_t kNoiseGroupSize = 128;

// The field order and the 32-bit widths form the push-constant block that vae_noise reads, so they
// must stay in step with the shader.
struct NoisePush {
    std::uint32_t x_offset;
    std::uint32_t noise_offset;
    std::uint32_t h_offset;
    std::uint32_t frames;
    std::uint32_t channels;
    std::uint32_t groups_x;
};

}  // namespace

void record_noise_injection(CommandStream& stream, const Activations& x, const Activations& noise,
                            const Activations& h) {
    // No frames means nothing is recorded, not even the pipeline lookup's dispatch.
    if (x.rows == 0) return;
    const Pipeline* pipeline = launch_pipeline(stream, shaders::vae_noise, 3, sizeof(NoisePush));
    if (pipeline == nullptr) return;
    const DeviceLimits& limits = stream.device().limits();
    const std::uint64_t channels = x.cols;
    // The step is frames per chunk, and it is at least 1 so the loop always advances even when
    // rows_per_binding gives 0.
    const std::uint64_t step = std::max<std::uint64_t>(1, rows_per_binding(limits, channels, channels));
    for (std::uint64_t first = 0; first < x.rows; first += step) {
        // The last chunk takes what remains: 1000 frames with a step of 300 run as 300, 300, 300
        // and 100.
        const std::uint64_t frames = std::min<std::uint64_t>(step, x.rows - first);
        const Window to = element_window(stream.device(), x.buffer, x.offset + first * channels, frames * channels);
        // Noise holds one value per frame, so its window starts at frame `first` rather than at
        // first * channels.
        const Window n = element_window(stream.device(), noise.buffer, noise.offset + first, frames);
        const Window from = element_window(stream.device(), h.buffer, h.offset + first * channels, frames * channels);
        const Groups groups = row_groups(groups_for(frames * channels, kNoiseGroupSize));
        stream.dispatch(
            *pipeline,
            {Binding{to.view, Access::ReadWrite}, Binding{n.view, Access::Read}, Binding{from.view, Access::Read}},
            NoisePush{to.element_offset, n.element_offset, from.element_offset, static_cast<std::uint32_t>(frames),
                      static_cast<std::uint32_t>(channels), groups.x},
            groups);
    }
}

}  // namespace tessalin::vulkan
