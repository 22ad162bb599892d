/*
 * Records the Snake expansion of time-major frames into product operand rows, in chunks of output
 * rows so that x and out can exceed one binding. For each chunk it derives from the window
 * geometry which input frames those rows read. It then binds only that frame range and the chunk's
 * output rows through aligned windows. Both window offsets are pushed together with the absolute
 * first frame and first row, so the shader can map each output row back to its frames.
 */
#include "vulkan/kernels/snake_rows.hpp"

#include <algorithm>

#include "vulkan/kernels/binding_window.hpp"
#include "vulkan/kernels/launch.hpp"
#include "vulkan/shaders/shader_registry.hpp"

namespace tessalin::vulkan {

namespace {

constexpr std::uint32_t kSnakeRowsGroupSize = 128;

// x_first_frame is signed and names the frame at the input window's element offset; the shader
// uses it to place each frame it reads.
struct SnakeRowsPush {
    std::uint32_t x_offset;
    std::int32_t x_first_frame;
    std::uint32_t out_offset;
    std::uint32_t first_row;
    std::uint32_t rows;
    std::uint32_t channels;
    std::uint32_t taps;
    std::uint32_t dilation;
    std::uint32_t row_step;
    std::uint32_t pad;
    std::uint32_t affine;
    std::uint32_t groups_x;
};

// The frames rows [first, first + count) read: [begin, end), begin clamped at frame 0.
struct FrameRange {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

// A row's tap k reads frame row * row_step + k * dilation - pad. The range runs from the first
// row's tap 0 to one past the last row's last tap, with both ends clamped at 0. For example, rows
// 0..3 with row_step 2, one tap and pad 1 give begin max(-1, 0) = 0 and end 3 * 2 - 1 + 1 = 6.
FrameRange frames_read(const SnakeWindows& w, std::uint64_t first, std::uint64_t count) {
    const auto frame = [&](std::uint64_t row, std::uint64_t tap) {
        return static_cast<std::int64_t>(row * w.row_step + tap * w.dilation) - static_cast<std::int64_t>(w.pad);
    };
    // This relies on count >= 1 and taps >= 1; each chunk has at least one row.
    const std::int64_t last = frame(first + count - 1, w.taps - 1);
    return {static_cast<std::uint64_t>(std::max<std::int64_t>(frame(first, 0), 0)),
            static_cast<std::uint64_t>(std::max<std::int64_t>(last + 1, 0))};
}

}  // namespace

void record_snake_rows(CommandStream& stream, const Activations& x, const SnakeTerms& terms,
                       const SnakeWindows& windows, const Activations& out) {
    if (out.rows == 0) return;
    const Pipeline* pipeline = launch_pipeline(stream, shaders::vae_snake_rows, 3, sizeof(SnakeRowsPush));
    if (pipeline == nullptr) return;
    const DeviceLimits& limits = stream.device().limits();
    const std::uint64_t channels = x.cols;
    const std::uint64_t cols = std::uint64_t{windows.taps} * channels;
    // Rows per dispatch: their output and the frames they read each fit one binding.
    const std::uint64_t span = std::uint64_t{windows.taps - 1} * windows.dilation + 1;
    // The input limit uses the row_step * C elements each further row advances and the span * C
    // elements a row reads. The output limit uses taps * C elements per packed row.
    const std::uint64_t by_input = rows_per_binding(limits, windows.row_step * channels, span * channels);
    const std::uint64_t by_output = rows_per_binding(limits, cols, cols);
    // The chunk takes the tighter of the two limits, but never fewer than one row.
    const std::uint64_t step = std::max<std::uint64_t>(1, std::min(by_input, by_output));
    for (std::uint64_t first = 0; first < out.rows; first += step) {
        const std::uint64_t rows = std::min<std::uint64_t>(step, out.rows - first);
        const FrameRange read = frames_read(windows, first, rows);
        const Window in = element_window(stream.device(), x.buffer, x.offset + read.begin * channels,
                                                std::max<std::uint64_t>(read.end - read.begin, 1) * channels);
        const Window to = element_window(stream.device(), out.buffer, out.offset + first * cols, rows * cols);
        const Groups groups = row_groups(groups_for(rows * cols, kSnakeRowsGroupSize));
        stream.dispatch(
            *pipeline,
            {Binding{in.view, Access::Read}, Binding{terms.view, Access::Read}, Binding{to.view, Access::Write}},
            SnakeRowsPush{in.element_offset, static_cast<std::int32_t>(read.begin), to.element_offset,
                          static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(rows),
                          static_cast<std::uint32_t>(channels), windows.taps, windows.dilation, windows.row_step,
                          windows.pad, terms.affine ? 1u : 0u, groups.x},
            groups);
    }
}

}  // namespace tessalin::vulkan
