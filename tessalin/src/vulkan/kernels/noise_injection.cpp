#include "vulkan/kernels/noise_injection.hpp"

#include <algorithm>

#include "vulkan/kernels/binding_window.hpp"
#include "vulkan/kernels/kernel_pipeline.hpp"
#include "vulkan/shaders/shader_registry.hpp"

namespace tessalin::vulkan {

namespace {

constexpr std::uint64_t kNoiseGroupSize = 128;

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
    if (x.rows == 0) return;
    const Pipeline* pipeline = kernel_pipeline(stream, shaders::vae_noise, 3, sizeof(NoisePush));
    if (pipeline == nullptr) return;
    const DeviceLimits& limits = stream.device().limits();
    const std::uint64_t channels = x.cols;
    const std::uint64_t step = std::max<std::uint64_t>(1, rows_per_binding(limits, channels, channels));
    for (std::uint64_t first = 0; first < x.rows; first += step) {
        const std::uint64_t frames = std::min<std::uint64_t>(step, x.rows - first);
        const ElementWindow to = element_window(x.buffer, x.offset + first * channels, frames * channels, limits);
        const ElementWindow n = element_window(noise.buffer, noise.offset + first, frames, limits);
        const ElementWindow from = element_window(h.buffer, h.offset + first * channels, frames * channels, limits);
        const Groups groups = flat_groups(groups_for(frames * channels, kNoiseGroupSize));
        stream.dispatch(*pipeline,
                        {Binding{to.view, Access::ReadWrite}, Binding{n.view, Access::Read},
                         Binding{from.view, Access::Read}},
                        NoisePush{to.first, n.first, from.first, static_cast<std::uint32_t>(frames),
                             static_cast<std::uint32_t>(channels), groups.x},
                        groups);
    }
}

}  // namespace tessalin::vulkan
