/*
 * Records the device's linear product: it checks the arguments, picks the shader variant and its
 * specialization from a plan, then walks the output rows in runs that fit the device's limits.
 * Each run binds the input once and makes one dispatch per non-empty weight part, writing that
 * part's column range of y. The push block, the six bindings and the options word are laid out to
 * match linear_common.glsl. Each run is also counted once in weight bytes and flops.
 */
#include "vulkan/kernels/linear.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vulkan/kernels/linear_plan.hpp"
#include "vulkan/kernels/row_binding.hpp"
#include "vulkan/kernels/work_counts.hpp"
#include "vulkan/shaders/shader_registry.hpp"

namespace tessalin::vulkan {

namespace {

// The push constants of linear_common.glsl, in its order.
struct LinearPush {
    std::uint32_t rows = 0;
    std::uint32_t row_first = 0;
    std::uint32_t in_cols = 0;
    std::uint32_t out_cols = 0;
    std::uint32_t out_first = 0;
    // The four words set_layout fills from a BoundRows, in the same order for y and residual.
    std::uint32_t x[4] = {};  // offset, row stride, group rows, group stride
    std::uint32_t y[4] = {};
    std::uint32_t residual[4] = {};
    float norm_eps = 0.0f;
    float activation_scale = 1.0f;
    float residual_scale = 1.0f;
    std::uint32_t options = 0;
};
// Pins the block at 21 four-byte words so it cannot drift from the shader's push-constant layout.
static_assert(sizeof(LinearPush) == 84);

// Six storage buffers: x, weights, y, residual, bias, gain, in the order record_linear_with_plan
// binds them.
constexpr PipelineShape kShape{6, sizeof(LinearPush)};

// The values sit in bits 5 and 6 of the options word, so they must stay below 4.
enum Residual : std::uint32_t { kNoResidual = 0, kSeparateResidual = 1, kResidualInPlace = 2 };

// The options word of linear_common.glsl.
std::uint32_t options_of(const LinearInput& input, const LinearOutput& output, Residual residual) {
    // Bits 0-1 transform, 2-3 activation, 4 bias present, 5-6 residual mode, 7 f16 bias, 8 f16
    // gain. RmsNorm with Silu, an f32 bias and no residual gives 1 | 1<<2 | 1<<4 = 21.
    std::uint32_t options = static_cast<std::uint32_t>(input.transform);
    options |= static_cast<std::uint32_t>(output.activation) << 2;
    if (output.bias) options |= 1u << 4;
    options |= static_cast<std::uint32_t>(residual) << 5;
    if (output.bias && output.bias->type == ElementType::F16) options |= 1u << 7;
    if (input.norm_gain && input.norm_gain->type == ElementType::F16) options |= 1u << 8;
    return options;
}

const ShaderCode& shader_of(const LinearPlan& plan, ElementType type) {
    const bool f16 = type == ElementType::F16;
    // Eight variants, chosen by kernel, weight type, and whether the inner size allows
    // whole-vector loads.
    if (plan.kernel == LinearPlan::Kernel::Rows) {
        if (f16) return plan.vector_loads ? shaders::linear_rows_f16_vec : shaders::linear_rows_f16_scalar;
        return plan.vector_loads ? shaders::linear_rows_f32_vec : shaders::linear_rows_f32_scalar;
    }
    if (f16) return plan.vector_loads ? shaders::linear_tiles_f16_vec : shaders::linear_tiles_f16_scalar;
    return plan.vector_loads ? shaders::linear_tiles_f32_vec : shaders::linear_tiles_f32_scalar;
}

std::vector<std::uint32_t> specialization(const LinearPlan& plan) {
    // The order of the values is the order of the shader's specialization constants; the rows
    // kernel takes five, the tiled one seven.
    if (plan.kernel == LinearPlan::Kernel::Rows) {
        const RowsKernelShape& s = plan.rows;
        return {s.workgroup, s.team, s.outputs, s.rows_cap, s.tile_k};
    }
    const TilesKernelShape& s = plan.tiles;
    return {s.workgroup(), s.tile_rows, s.tile_outputs, s.thread_rows, s.thread_outputs, s.tile_k, s.shared_floats};
}

// What makes the arguments disagree, if anything: a product the kernels would read or write out
// of its buffers.
std::optional<std::string> argument_fault(const WeightMatrix& weight, const LinearInput& input,
                                          const LinearOutput& output) {
    const Activations& x = input.x;
    const Activations& y = output.y;
    // With SiluGate each input row holds gate and up side by side, so a weight of 1024 columns
    // needs rows of 2048.
    const std::uint64_t x_cols = input.transform == InputTransform::SiluGate ? 2ull * weight.cols : weight.cols;
    if (x.cols != x_cols) return fmt::format("the input rows have {} columns, the weight takes {}", x.cols, x_cols);
    if (y.cols != weight.rows)
        return fmt::format("the output rows have {} columns, the weight makes {}", y.cols, weight.rows);
    if (x.rows != y.rows) return fmt::format("{} input rows for {} output rows", x.rows, y.rows);
    // The checks run in order and only the first disagreement is reported.
    if (input.transform == InputTransform::RmsNorm && (!input.norm_gain || input.norm_gain->size != weight.cols))
        return std::string("the RMS norm has no gain of the input's width");
    if (output.bias && output.bias->size != weight.rows)
        return fmt::format("a bias of {} values for {} outputs", output.bias->size, weight.rows);
    if (output.residual && (output.residual->rows != y.rows || output.residual->cols != y.cols))
        return std::string("the residual rows differ from the output's");
    return std::nullopt;
}

// Whether two layouts name the same elements: the residual added in place.
bool same_elements(const Activations& a, const Activations& b) {
    // The start is in bytes, taking each element as 4 bytes.
    const auto start = [](const Activations& v) { return v.buffer.offset + v.offset * 4; };
    // A group covering every row (or none set) means the group stride is never used, so it is left
    // out of the comparison.
    const auto groups = [](const Activations& v) { return v.group_rows == 0 || v.group_rows >= v.rows; };
    if (a.buffer.buffer != b.buffer.buffer || start(a) != start(b) || a.row_stride != b.row_stride) return false;
    if (groups(a) && groups(b)) return true;
    return a.group_rows == b.group_rows && a.group_stride == b.group_stride;
}

void set_layout(std::uint32_t (&out)[4], const BoundRows& bound) {
    out[0] = bound.offset;
    out[1] = bound.row_stride;
    out[2] = bound.group_rows;
    out[3] = bound.group_stride;
}

// The most rows from `first` that one dispatch can take: the rows kernel's cap, row tiles within
// the workgroup count, and each bound layout within one binding.
std::uint32_t dispatch_rows(const DeviceLimits& limits, const LinearPlan& plan, const LinearInput& input,
                            const LinearOutput& output, bool separate_residual, std::uint32_t first) {
    const std::uint64_t align = limits.min_storage_buffer_offset_alignment;
    const std::uint64_t range = limits.max_storage_buffer_range;
    // The rows left from first, then cut by the kernel's cap and by what each bound layout can
    // cover.
    std::uint32_t rows = output.y.rows - first;
    if (plan.kernel == LinearPlan::Kernel::Rows) rows = std::min(rows, plan.rows.rows_cap);
    if (plan.kernel == LinearPlan::Kernel::Tiles) {
        // The tiled kernel puts row tiles along y: with a limit of 65535 and tiles of 64 rows, one
        // dispatch takes at most 4194240 rows.
        const std::uint64_t most = std::uint64_t{limits.max_workgroup_count[1]} * plan.tiles.tile_rows;
        rows = static_cast<std::uint32_t>(std::min<std::uint64_t>(rows, most));
    }
    // Zero means even one row does not fit a binding; the later checks are skipped then.
    rows = rows_within_range(input.x, first, rows, 0, input.x.cols, align, range);
    if (rows > 0) rows = rows_within_range(output.y, first, rows, 0, output.y.cols, align, range);
    if (rows > 0 && separate_residual)
        rows = rows_within_range(*output.residual, first, rows, 0, output.residual->cols, align, range);
    return rows;
}

}  // namespace

void record_linear(CommandStream& stream, const WeightMatrix& weight, const LinearInput& input,
                   const LinearOutput& output) {
    // The plan is sized by the widest part, since each part gets its own dispatch.
    std::uint32_t widest_part = 0;
    for (const WeightPart& part : weight.parts) widest_part = std::max(widest_part, part.rows);
    const LinearPlan plan = plan_linear(stream.device().limits(), output.y.rows, weight.cols, widest_part, weight.type);
    record_linear_with_plan(stream, weight, input, output, plan);
}

void record_linear_with_plan(CommandStream& stream, const WeightMatrix& weight, const LinearInput& input,
                             const LinearOutput& output, const LinearPlan& plan) {
    // Validation comes before the empty-size return, so mismatched arguments fail the stream even
    // when nothing would be computed.
    if (auto fault = argument_fault(weight, input, output)) {
        stream.fail(VoxCpmError::other("linear product: " + *fault));
        return;
    }
    const Activations& x = input.x;
    const Activations& y = output.y;
    if (y.rows == 0 || weight.rows == 0) return;

    Device& device = stream.device();
    const DeviceLimits& limits = device.limits();
    Residual residual = kNoResidual;
    // A residual that names y's own elements is read through y's ReadWrite binding; any other
    // residual gets its own binding and layout.
    if (output.residual) residual = same_elements(*output.residual, y) ? kResidualInPlace : kSeparateResidual;
    const auto pipeline = device.pipeline(shader_of(plan, weight.type), kShape, specialization(plan));
    if (!pipeline) {
        stream.fail(pipeline.error());
        return;
    }

    const std::uint64_t align = limits.min_storage_buffer_offset_alignment;
    // Bias and norm gain count as weight bytes too; the gain only when the RMS norm reads it.
    std::uint64_t weight_bytes = weight.bytes();
    if (output.bias) weight_bytes += std::uint64_t{output.bias->size} * element_bytes(output.bias->type);
    if (input.transform == InputTransform::RmsNorm)
        weight_bytes += std::uint64_t{input.norm_gain->size} * element_bytes(input.norm_gain->type);

    // first only advances by a positive run, because a run of zero rows fails the stream and
    // returns instead of looping forever.
    for (std::uint32_t first = 0; first < y.rows;) {
        const std::uint32_t rows = dispatch_rows(limits, plan, input, output, residual == kSeparateResidual, first);
        if (rows == 0) {
            stream.fail(VoxCpmError::other(fmt::format(
                "linear product: one row of {} inputs and {} outputs does not fit a binding of the device ({} bytes)",
                x.cols, y.cols, limits.max_storage_buffer_range)));
            return;
        }
        // The input is bound once per run and shared by every part, since each part reads all of
        // the row's inputs.
        const BoundRows bound_x = bind_rows(x, first, rows, 0, x.cols, align);
        for (const WeightPart& part : weight.parts) {
            // An empty part has no outputs, and its group count would be zero.
            if (part.rows == 0) continue;
            // Each part binds only its own column range of y, starting at its first_row.
            const BoundRows bound_y = bind_rows(y, first, rows, part.first_row, part.rows, align);
            LinearPush push;
            push.rows = rows;
            push.row_first = first;
            push.in_cols = weight.cols;
            push.out_cols = part.rows;
            push.out_first = part.first_row;
            set_layout(push.x, bound_x);
            set_layout(push.y, bound_y);
            push.norm_eps = input.norm_eps;
            push.activation_scale = output.activation_scale;
            push.residual_scale = output.residual_scale;
            push.options = options_of(input, output, residual);
            // Slots a pipeline does not read hold the weights, which every product binds anyway.
            Binding residual_binding{part.view, Access::Read};
            // With an in-place residual the residual layout stays zero and its slot keeps the
            // weights, since y's own binding is read.
            if (residual == kSeparateResidual) {
                const BoundRows bound_r = bind_rows(*output.residual, first, rows, part.first_row, part.rows, align);
                set_layout(push.residual, bound_r);
                residual_binding.view = bound_r.view;
            }
            const Binding bias{output.bias ? output.bias->view : part.view, Access::Read};
            const Binding gain{input.transform == InputTransform::RmsNorm ? input.norm_gain->view : part.view,
                               Access::Read};
            Groups groups;
            // The rows kernel covers every row of the run in each group, so only outputs are
            // split: 128 invocations in teams of 32 with 2 outputs make 8 outputs per group, and
            // 1024 outputs make 128 groups.
            if (plan.kernel == LinearPlan::Kernel::Rows) {
                const std::uint32_t per_group = plan.rows.outputs_per_group();
                groups.x = (part.rows + per_group - 1) / per_group;
            } else {
                // Tiles split both ways: 1024 outputs in tiles of 64 and 22 rows in tiles of 32
                // make 16 by 1 groups.
                groups.x = (part.rows + plan.tiles.tile_outputs - 1) / plan.tiles.tile_outputs;
                groups.y = (rows + plan.tiles.tile_rows - 1) / plan.tiles.tile_rows;
            }
            // The six bindings in kShape's order; y is ReadWrite only when the residual add reads
            // it in place.
            stream.dispatch(**pipeline,
                            {{bound_x.view, Access::Read},
                             {part.view, Access::Read},
                             {bound_y.view, residual == kResidualInPlace ? Access::ReadWrite : Access::Write},
                             residual_binding,
                             bias,
                             gain},
                            push, groups);
        }
        // Counted per run of rows, after all the run's part dispatches, because each run reads the
        // whole weight again.
        stream.count_weight_bytes(weight_bytes);
        stream.count_flops(product_flops(rows, weight.cols, weight.rows));
        // The loop ends once the runs cover all of y's rows.
        first += rows;
    }
}

}  // namespace tessalin::vulkan
